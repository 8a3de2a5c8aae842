// `events` and `heartbeat`: a worker thread inside one blocking library
// call (Node::next_event back to back, each event printed as it arrives;
// Node::heartbeat, its signs of life from the library's report of each
// beat, never from a timer), and the main thread, never inside a library
// call, that ends it on Ctrl-C, a deadline, --count, the call's return, or a
// relay service lost: its segment gone or replaced (the library's wait would
// loop on the old segment for ever), or the library unable to reach it
// (exit 5), so that a service manager restarts it. A stop request makes the C++ layer withdraw the
// call (DeregisterForEvents, DeRegisterForReverseHB); for events it also consumes a withdrawal the
// call did not report, which would make the next owner of the handle number return RC_DEREGISTERED
// at once.
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <splink.hpp>

#include "commands.h"
#include "common/hex.h"
#include "diagnosis.h"
#include "event_filters.h"
#include "event_lines.h"
#include "metrics.h"
#include "node_report.h"
#include "notifier.h"
#include "output.h"
#include "probe.h"
#include "protocol/budgets.h"
#include "service_watch.h"
#include "watch_end.h"
#include "watchdog.h"

namespace splinkctl {
namespace {

constexpr auto kLookPause = std::chrono::seconds(splink::protocol::kEventLookPauseSeconds);
constexpr auto kPatience = std::chrono::seconds(100);
constexpr auto kPatienceNote = std::chrono::seconds(10);
// The longest one library call holds the lock, with slack for the call's
// own work around it.
constexpr auto kLockHoldLimit = std::chrono::seconds(sptools::service::budget::kLockHoldSeconds +
                                                     sptools::service::kMarginSeconds);
constexpr auto kLockLookPause = std::chrono::milliseconds(100);
constexpr auto kLockNote = std::chrono::seconds(30);

Json rc_or_null(int rc) { return rc < 0 ? Json() : rc_json(rc); }

std::error_code detail_code(int rc) { return {rc, splink::category()}; }

// The codes with which the library says it could not reach the relay
// service: RC_SYSTEM_ERROR (no process it may signal, the segment or the
// node unusable), RC_TIMEOUT (not ready, the lock busy, no answer).
bool relay_unreachable(std::error_code code) {
  return code == splink::errc::system_error || code == splink::errc::timeout;
}

// RC_INVALID_HANDLE on the handle the watch opened: its record no longer
// names this process. A relay service that started again on the same
// segment (after it was killed) cleared the records, or recover released
// the handle: either way the handle is gone, and so is the watch's relay.
bool handle_gone(std::error_code code) { return code == splink::errc::invalid_handle; }

// A close that found the handle already gone has nothing left to close.
bool closed_or_gone(int close_rc) {
  return close_rc == RC_SUCCESS || close_rc == RC_INVALID_HANDLE;
}

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
// `gone` is asked once a look pause: a relay service that went away
// meanwhile ends the wait at once (false, with `gone` holding).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished,
                     const std::function<bool()>& gone) {
  auto give_up = SteadyClock::now() + kPatience;
  auto next_note = SteadyClock::now() + kPatienceNote;
  while (!ctx.wakeup.wait_until(std::min(give_up, SteadyClock::now() + kLookPause), finished)) {
    auto now = SteadyClock::now();
    if (now >= give_up || gone()) return false;
    if (now < next_note) continue;
    ctx.out.warn("still waiting for " + what + " to return after its withdrawal");
    next_note = now + kPatienceNote;
  }
  return true;
}

// A worker may be inside a call that holds the lock file (an exchange
// polling for an answer a dead relay service never gives). Waits until this
// process has no descriptor on it, at most as long as one call holds the
// lock; not with `prompt` (a signal while the service is gone) or once a
// signal comes. True: still held.
bool release_lock_before_leaving(Context& ctx, bool prompt,
                                 const std::function<void()>& while_waiting) {
  auto give_up = SteadyClock::now() + kLockHoldLimit;
  auto next_note = SteadyClock::now();  // said at once, then every half minute
  bool held = false;
  while ((held = process_holds_lock()) && !prompt && !ctx.interrupts.requested()) {
    auto now = SteadyClock::now();
    if (now >= give_up) break;
    if (now >= next_note) {
      ctx.out.warn("waiting for the library call in progress to give the lock file back");
      next_note = now + kLockNote;
    }
    while_waiting();
    ctx.wakeup.wait_until(now + kLockLookPause, [&] { return ctx.interrupts.requested(); });
  }
  return held;
}

// Flushes the output and exits without unwinding under a worker still in
// the library (no destructor closes the handle into a segment not ours).
[[noreturn]] void leave_now(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

struct WatchSummary {
  WatchEnd end = WatchEnd::kSignal;
  ServiceFinding service;  // the look at the end
  int events = 0;          // events: how many were printed
  double elapsed_s = 0;
  int register_rc = -1;    // the last RegisterForEvents / RegisterForReverseHB; -1: none
  int close_rc = -1;       // -1: not closed
  bool abandoned = false;  // the call could not be ended
  bool lock_left = false;  // left with the lock file open (service lost, on a signal)
};

// The end line: `text` with the lost relay service and the calls' codes;
// in JSON every key of {kind:"end", ...} is always there (events adds its count).
void report_end(Context& ctx, const WatchSummary& s, bool heartbeat, std::string text,
                const std::string& how) {
  bool lost = s.service.lost();
  Json service_lost = nullptr;
  if (lost) {
    service_lost = {{"verdict", verdict_name(s.service.verdict)}, {"seen", s.service.seen}};
    text += "; relay service lost: " + s.service.seen;
    if (!s.service.segment_ours()) {
      text += std::string("; ") + (heartbeat ? "nothing deregistered" : "nothing withdrawn") +
              " and the handle not closed (not ours any more)";
    }
  }
  if (lost && s.lock_left) {
    text +=
        "; this process still had the lock file open: it is left behind for "
        "`splinkctl recover`";
  }
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add(heartbeat ? "RegisterForReverseHB" : "RegisterForEvents", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = {
      {"kind", "end"},
      {"reason", watch_end_name(s.end, heartbeat)},
      {"how", how},
      {"elapsed_seconds", s.elapsed_s},
      {"register", rc_or_null(s.register_rc)},
      {"close", rc_or_null(s.close_rc)},
      {"clean", !s.abandoned && !lost},
      {"abandoned", s.abandoned},
      {"signal", s.end == WatchEnd::kSignal ? Json(ctx.interrupts.signal_name()) : Json()},
      {"service_lost", service_lost},
      {"lock_left", lost && s.lock_left}};
  if (!heartbeat) object["events"] = s.events;
  ctx.out.result(text, object);
}

// The metrics file, written before the open (so that it is there, with the
// earlier run's counts, while the open waits for a relay service that
// restarts), then the open and its checks: nullopt and `status` set when
// the watch cannot start.
std::optional<splink::Node> open_watched(Context& ctx, Call call, int node, int buffer_kb,
                                         std::optional<WatchMetrics>& metrics,
                                         const std::string& metrics_path,
                                         sptools::ExitStatus& status) {
  if (!metrics_path.empty()) {
    auto mode =
        call == Call::kEvents ? WatchMetrics::Mode::kEvents : WatchMetrics::Mode::kHeartbeat;
    metrics.emplace(ctx, metrics_path, mode, node);
    metrics->write_now();
  }
  status = sptools::kExitLibraryError;
  std::optional<splink::Node> opened = open_node(ctx, node, buffer_kb, &status);
  if (!opened) return std::nullopt;
  if (auto refused = CallGuard(ctx, call, node).refusal()) {
    status = *refused;
    return std::nullopt;
  }
  if (!ctx.interrupts.requested()) return opened;
  ctx.out.warn("interrupted during the open; closing the handle");
  bool closed = close_node(ctx, *opened) == RC_SUCCESS;
  status = closed ? sptools::kExitInterrupted : sptools::kExitLibraryError;
  return std::nullopt;
}

// The thread in a watch's blocking library call; wakes the main thread once
// it has left its last call. A stop request makes the C++ layer withdraw it.
class WorkerThread {
 public:
  ~WorkerThread() { join(); }
  void start(Context& ctx, std::function<void(std::stop_token)> work) {
    thread_ = std::jthread([this, &ctx, work = std::move(work)](std::stop_token stop) {
      work(stop);
      finished_ = true;
      ctx.wakeup.notify();
    });
  }
  void stop() { thread_.request_stop(); }
  bool finished() const { return finished_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Leaves the thread running; for a call that cannot be ended.
  void abandon() { thread_.detach(); }

 private:
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// What differs between events and heartbeat in run_watch.
struct WatchPlan {
  SteadyClock::time_point start;
  double seconds = 0;  // --timeout, --duration; 0: none
  std::function<bool()> worker_ended;
  std::function<bool()> count_reached = [] { return false; };
  // The library's word on the relay service: lost when its calls could not
  // reach it (the segment still the one of the open).
  std::function<ServiceFinding()> library_finding = [] { return ServiceFinding{}; };
  // The heartbeat's ticks: when the next is due, and the tick itself.
  std::function<SteadyClock::time_point()> next_tick = [] {
    return SteadyClock::time_point::max();
  };
  std::function<void(SteadyClock::time_point)> tick = [](SteadyClock::time_point) {};
  std::function<void()> on_end;                   // once the end is known
  std::string what;                               // "the event wait", for the notes
  std::string stop_note;                          // the verbose note before the stop
  bool stop_finished = false;                     // stop (and note) a worker that has ended, too
  std::function<void()> results;                  // the worker's results into the summary
  std::function<void()> report;                   // the end line
  std::function<void()> while_releasing = [] {};  // waiting for the lock to go
};

// Wakes at least once per event look to look at the relay service, when a
// tick is due, and to write the metrics file after each change and at least
// every 15 s: this thread is never inside a library call. Fills in the end
// and the last look.
void wait_for_end(Context& ctx, const ServiceWatch& watch, WatchMetrics* metrics,
                  const WatchPlan& wait, WatchSummary& summary) {
  auto deadline = SteadyClock::time_point::max();
  if (wait.seconds > 0) {
    deadline = wait.start + std::chrono::duration_cast<SteadyClock::duration>(
                                std::chrono::duration<double>(wait.seconds));
  }
  auto woken = [&] {
    return wait.worker_ended() || wait.count_reached() || ctx.interrupts.requested() ||
           ctx.out.failed() || (metrics && metrics->changed());
  };
  for (;;) {
    auto wake = std::min({deadline, SteadyClock::now() + kLookPause, wait.next_tick()});
    if (metrics) wake = std::min(wake, metrics->next_write());
    ctx.wakeup.wait_until(wake, woken);
    if (metrics) metrics->write_if_due(SteadyClock::now());
    summary.service = watch.look();
    if (!summary.service.lost()) summary.service = wait.library_finding();
    WatchState state{.count_reached = wait.count_reached(),
                     .signal = ctx.interrupts.requested(),
                     .service_lost = summary.service.lost(),
                     .output_failed = ctx.out.failed(),
                     .worker_ended = wait.worker_ended(),
                     .deadline_passed = SteadyClock::now() >= deadline};
    if (auto end = watch_end(state)) {
      summary.end = *end;
      return;
    }
    wait.tick(SteadyClock::now());  // only after a look found the relay service there
  }
}

// A watch from its worker's start to the end line. With the relay service
// lost, withdrawing or closing would wait for a readiness that never comes:
// the process leaves (exit 5) once it holds no lock, the call left running.
// Else the worker is stopped and the handle closed; a call that cannot be
// ended gives the handle back through the C call and leaves (exit 4).
void run_watch(Context& ctx, splink::Node& node, const ServiceWatch& watch, WorkerThread& worker,
               WatchMetrics* metrics, const WatchPlan& finish, WatchSummary& s) {
  wait_for_end(ctx, watch, metrics, finish, s);
  finish.on_end();
  if (s.service.lost() && metrics) metrics->restart_seen();
  auto leave_lost = [&] {
    if (metrics) metrics->write_now();
    s.lock_left =
        release_lock_before_leaving(ctx, s.end == WatchEnd::kSignal, finish.while_releasing);
    finish.results();
    finish.report();
    leave_now(sptools::kExitServiceUnavailable);
  };
  if (!s.service.segment_ours()) leave_lost();
  // A relay service that goes away while the stop withdraws and closes
  // would hold each call for its whole readiness wait: the stop notices
  // and leaves, nothing more to clean up in a segment nobody serves.
  auto relay_gone = [&] {
    ServiceFinding gone = watch.stopped_meanwhile();
    if (gone.lost()) s.service = gone;
    return gone.lost();
  };
  if (finish.stop_finished || !worker.finished()) {
    // The withdrawal runs on this thread, inside the stop request.
    if (relay_gone()) leave_lost();
    ctx.out.note(kVerboseSteps, finish.stop_note);
    worker.stop();
    s.abandoned = !wait_for_worker(
        ctx, finish.what, [&] { return worker.finished(); }, relay_gone);
    if (s.abandoned && s.service.lost()) {
      s.abandoned = false;
      leave_lost();
    }
  }
  finish.results();
  if (metrics) metrics->write_now();  // with what the stopped call took last
  if (s.abandoned) {
    // The worker is still in the library on this Node: the handle goes back
    // through the C call (the call can then never be withdrawn).
    s.close_rc = CloseSPDriver(node.handle());
    finish.report();
    worker.abandon();
    leave_now(sptools::kExitLibraryError);
  }
  worker.join();
  if (relay_gone()) leave_lost();
  s.close_rc = close_node(ctx, node);
  finish.report();
}

// events --syslog: each event the watch took to the system log (facility
// daemon; `echo`: to standard error too), and a wait that failed because
// the segment, the node or the lock was unusable.
class EventLogger {
 public:
  EventLogger(bool echo, int node) : node_(node) {
    openlog("splinkctl", LOG_PID | (echo ? LOG_PERROR : 0), LOG_DAEMON);
  }
  ~EventLogger() { closelog(); }

  static void log(const LogLine& line) { syslog(line.priority, "%s", line.text.c_str()); }
  void refused(int rc) const { log(lost_event_log_line(node_, rc)); }
  void failed(int rc) const {
    log({LOG_ERR, "node " + std::to_string(node_) + " RegisterForEvents " +
                      SplinkReturnCodeName(rc) +
                      ": the segment, the node or the lock is unusable"});
  }

 private:
  const int node_;
};

// The thread in Node::watch: prints the first `limit` events (0: all),
// tells each refused event the watch passes over, and logs them with
// `syslog`. Each event is decoded once, by the C++ layer (splink::Event),
// for its line, its JSON, its syslog line and its count.
class EventWorker {
 public:
  EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit, bool syslog,
              WatchMetrics* metrics)
      : ctx_(ctx), node_(node), filters_(filters), limit_(limit), metrics_(metrics) {
    if (syslog) logger_.emplace(ctx.out.verbosity() >= kVerboseSteps, node.node());
    // Under a service manager whose journal takes both the syslog lines and
    // standard output, each event goes to the journal once: by syslog.
    to_stdout_ = !(syslog && is_the_journal_stream(ctx.out.results_fd()));
  }

  void start() {
    thread_.start(ctx_, [this](std::stop_token stop) { run(stop); });
  }
  // Events delivered from here on are not printed (a reset event is still
  // told on standard error: taking it hides it from others).
  void mute() { printing_ = false; }
  WorkerThread& thread() { return thread_; }

  bool failed() const { return failure_rc_ >= 0; }
  bool count_reached() const { return limit_ > 0 && delivered_ >= limit_; }
  // The relay service counts as lost when the wait failed with a code that
  // says the library could not reach it.
  ServiceFinding finding() const {
    int rc = failure_rc_;
    if (rc < 0 || !(relay_unreachable(detail_code(rc)) || handle_gone(detail_code(rc)))) return {};
    return {ServiceVerdict::kRelayUnusable,
            std::string("RegisterForEvents returned ") + SplinkReturnCodeName(rc)};
  }
  void take_results(WatchSummary& s) const {
    s.events = delivered_;
    s.register_rc = failed() ? failure_rc_.load() : last_rc_.load();
  }

 private:
  void run(std::stop_token stop) {
    auto result = node_.watch(
        stop, [this](const splink::Event& event) { return on_event(event); },
        [this](std::error_code refused) { on_refused(rc_of(refused)); }, filters_.bytes);
    if (result) {
      // Stopped: the last call was withdrawn; else --count was reached.
      if (stop.stop_requested()) last_rc_ = RC_DEREGISTERED;
      return;
    }
    int rc = rc_of(result.error());
    note_call(rc);
    last_rc_ = rc;
    if (stop.stop_requested()) return;
    failure_rc_ = rc;
    if (logger_ && rc == RC_SYSTEM_ERROR) logger_->failed(rc);
  }

  void note_call(int rc) {
    ctx_.out.note(kVerboseSteps,
                  "RegisterForEvents " + node_name(node_) + ": " + SplinkReturnCodeName(rc));
  }

  // False once --count events were delivered: the watch then ends.
  bool on_event(const splink::Event& event) {
    note_call(RC_SUCCESS);
    last_rc_ = RC_SUCCESS;
    if (metrics_) metrics_->taken(event.is_reset() ? TakenKind::kReset : TakenKind::kEvent);
    EventLines lines = event_lines(node_.node(), event);
    if (logger_) logger_->log(lines.log);
    report_event(WallClock::now(), event, lines);
    return !count_reached();
  }

  // RC_SYSTEM_ERROR: a malformed ring event taken; RC_INVALID_BUFFER: one
  // too long for the buffer. The watch goes on.
  void on_refused(int rc) {
    note_call(rc);
    last_rc_ = rc;
    if (metrics_)
      metrics_->taken(rc == RC_INVALID_BUFFER ? TakenKind::kTooLong : TakenKind::kMalformed);
    if (logger_) logger_->refused(rc);
    report_refused(WallClock::now(), rc);
  }

  void report_event(WallClock::time_point when, const splink::Event& event,
                    const EventLines& lines) {
    ctx_.out.dump("event from " + node_name(node_), event.bytes());
    if (!printing_) {
      if (std::optional<std::uint8_t> code = event.reset_code()) {
        ctx_.out.warn("a reset event (code " + sptools::hex_byte(*code) +
                      ") came while stopping and was taken from node " +
                      std::to_string(node_.node()));
      }
      return;
    }
    int seq = ++delivered_;
    bool last = count_reached();
    if (last) printing_ = false;  // exactly --count events are printed
    if (!to_stdout_) {
      if (last) ctx_.wakeup.notify();
      return;
    }
    Json object = {
        {"kind", "event"}, {"time", iso_time(when)}, {"node", node_.node()}, {"seq", seq}};
    object.update(rc_json(RC_SUCCESS));
    object.update(lines.json);
    ctx_.out.result(iso_time(when) + "  event " + std::to_string(seq) + "  " + lines.text, object);
    if (last) ctx_.wakeup.notify();  // the main thread ends the watch now, not at a signal
  }

  // An event the library refused has the kind the metrics count it under:
  // "too_long" for one too long for the buffer (RC_INVALID_BUFFER),
  // "malformed" for a ring entry that is not a message (RC_SYSTEM_ERROR).
  void report_refused(WallClock::time_point when, int rc) {
    if (!printing_ || !to_stdout_) return;
    const char* kind = rc == RC_INVALID_BUFFER ? "too_long" : "malformed";
    Json object = {{"kind", kind}, {"time", iso_time(when)}, {"node", node_.node()}};
    object.update(rc_json(rc));
    std::string why =
        rc == RC_INVALID_BUFFER
            ? "an event too long for the " + std::to_string(node_.buffer_size()) +
                  "-byte buffer was dropped"
            : "an event the library would not deliver (a malformed ring event, or a failure "
              "of the call) was dropped; watching on";
    ctx_.out.result(iso_time(when) + "  " + SplinkReturnCodeName(rc) + ": " + why, object);
  }

  Context& ctx_;
  splink::Node& node_;
  const Filters& filters_;
  const int limit_;
  std::optional<EventLogger> logger_;
  WatchMetrics* const metrics_;
  std::atomic<bool> printing_{true};
  bool to_stdout_ = true;  // the events' lines on standard output
  std::atomic<int> delivered_{0};
  std::atomic<int> failure_rc_{-1};
  std::atomic<int> last_rc_{-1};  // of the call that returned last
  WorkerThread thread_;           // last: joined before the members above go
};

std::string events_end_how(Context& ctx, const WatchSummary& s) {
  if (s.end == WatchEnd::kCount) return "--count reached";
  if (s.end == WatchEnd::kSignal) return "stopped by " + ctx.interrupts.signal_name();
  if (s.end == WatchEnd::kDeadline) return "--timeout reached";
  if (s.end == WatchEnd::kServiceLost) return "the relay service went away or restarted";
  if (s.end == WatchEnd::kOutputFailed) return "its output could not be written";
  std::string how =
      std::string("RegisterForEvents returned ") + SplinkReturnCodeName(s.register_rc);
  if (s.register_rc == RC_DEREGISTERED) how += " (withdrawn by another caller)";
  return how;
}

void report_events_end(Context& ctx, const WatchSummary& s) {
  std::string how = events_end_how(ctx, s);
  std::string text = "end: " + how + " after " + std::to_string(s.events) + " event(s)";
  if (s.abandoned) text += "; the event wait could not be withdrawn";
  report_end(ctx, s, false, text, how);
}

// The handle's buffer size only bounds the heartbeat's reply: the largest.
constexpr int kHeartbeatBufferKB = SPLINK_MAX_BUFFER_KB;

// The heartbeat's signs of life, all from the library's report of each beat
// on the heartbeat's thread: an "alive" line for each answered beat, READY=1
// after the first, WATCHDOG=1 after each. The main thread's ticks ping the
// watchdog between beats within the library's bounds (WatchdogPolicy), with
// a line while an exchange is slow; after STOPPING=1, silence.
class HeartbeatNotify {
 public:
  using Clock = std::chrono::steady_clock;

  HeartbeatNotify(Context& ctx, WatchMetrics* metrics, const splink::Node& node,
                  Clock::time_point start, Clock::duration alive_every)
      : ctx_(ctx),
        metrics_(metrics),
        notifier_(ctx.out),
        node_(node.node()),
        handle_(node.handle()),
        start_(start),
        policy_(start, notifier_.watchdog_interval() / 2),
        alive_every_(alive_every) {}

  // A RegisterForReverseHB call begins.
  void loop_started() {
    std::lock_guard lock(mutex_);
    policy_.loop_started(Clock::now());
  }

  // On the heartbeat's thread, right after each beat's exchange.
  void beat(const splink::Beat& beat) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    WatchdogPolicy::Action action = policy_.on_beat(Clock::now(), beat.answered());
    if (!beat.answered()) return;  // the loop ends with it; the watch tells why
    int count = ++beats_;
    if (count == 1) {
      notifier_.send("READY=1\nSTATUS=heartbeat running on node " + std::to_string(node_) +
                     ", handle " + std::to_string(handle_));
    }
    if (action.ping) notifier_.send("WATCHDOG=1");
    if (metrics_) metrics_->beat(true);
    if (alive_line_due(count, Clock::now())) alive_line(count);
  }

  // A beat the library could not exchange with the relay service; the
  // heartbeat starts again.
  void restarting(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (metrics_) metrics_->beat(false);
    waiting_line(why);
  }

  // The main thread's tick, once a look found the segment still there.
  void tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    WatchdogPolicy::Action action = policy_.on_tick(now);
    if (action.ping) notifier_.send("WATCHDOG=1");
    if (action.journal.empty()) return;
    notifier_.send("STATUS=" + action.journal);
    waiting_line(action.journal);
  }

  Clock::time_point next_tick() const {
    std::lock_guard lock(mutex_);
    return policy_.next_tick();
  }

  // From here on no more lines or pings; STOPPING=1 with `why`. A watch
  // that ends before its first beat (the relay service lost while it
  // starts) tells READY=1 first: a service that exits before READY=1 counts
  // as failed whatever its exit status, and this end is one its unit is
  // to restart, not a failure.
  void stopping(const std::string& why, bool service_lost) {
    bool before_ready = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      before_ready = beats_ == 0;
    }
    if (before_ready && service_lost) notifier_.send("READY=1");
    notifier_.send("STOPPING=1\nSTATUS=heartbeat " + why);
  }

  // WATCHDOG=1 at most once a beat pause, also after stopping(), while the
  // process waits for a call of its own to give the lock file back: killed
  // by the watchdog there, it would leave the lock behind.
  void keep_alive(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now - last_keep_alive_ < WatchdogPolicy::kBeatPause) return;
    last_keep_alive_ = now;
    notifier_.send("WATCHDOG=1");
  }

 private:
  // The first beat, the first after a problem line, and then one every
  // --alive-every: the journal gets changes and a periodic summary, not a
  // line per beat.
  bool alive_line_due(int count, Clock::time_point now) {
    if (count > 1 && !told_problem_ && now - last_alive_ < alive_every_) return false;
    told_problem_ = false;
    last_alive_ = now;
    return true;
  }

  void alive_line(int count) {
    double elapsed = std::round(seconds_since(start_));
    auto now = WallClock::now();
    ctx_.out.result(iso_time(now) + "  heartbeat alive on node " + std::to_string(node_) +
                        " (handle " + std::to_string(handle_) + "), beat " + std::to_string(count) +
                        " confirmed, " + std::to_string(static_cast<long>(elapsed)) +
                        " s since start",
                    {{"kind", "alive"},
                     {"time", iso_time(now)},
                     {"node", node_},
                     {"handle", handle_},
                     {"beats", count},
                     {"elapsed_seconds", elapsed}});
  }

  void waiting_line(const std::string& text) {
    told_problem_ = true;
    auto now = WallClock::now();
    ctx_.out.result(
        iso_time(now) + "  heartbeat on node " + std::to_string(node_) + ": " + text,
        {{"kind", "waiting"}, {"time", iso_time(now)}, {"node", node_}, {"message", text}});
  }

  Context& ctx_;
  WatchMetrics* const metrics_;
  ServiceNotifier notifier_;
  const int node_;
  const int handle_;
  const Clock::time_point start_;
  mutable std::mutex mutex_;  // the heartbeat's thread and the main thread
  WatchdogPolicy policy_;
  int beats_ = 0;
  bool stopped_ = false;
  const Clock::duration alive_every_;
  Clock::time_point last_alive_{};
  bool told_problem_ = false;  // a waiting line since the last alive line
  Clock::time_point last_keep_alive_{};
};

// How long the heartbeat goes on starting again after beats the library
// could not exchange with the relay service before the relay service counts
// as lost: a word forged for a few seconds is ridden through, a relay
// service that is gone ends the watch (exit 5) for its unit to restart it.
constexpr auto kRideThrough = std::chrono::seconds(6);
constexpr auto kRestartPause = std::chrono::seconds(1);

// The heartbeat's thread: Node::heartbeat, started again while the library
// could not reach the relay service, up to kRideThrough without an answer.
class HeartbeatLoop {
 public:
  HeartbeatLoop(Context& ctx, splink::Node& node, HeartbeatNotify& notify)
      : ctx_(ctx), node_(node), notify_(notify) {}

  void start() {
    ctx_.out.note(kVerboseSteps, "RegisterForReverseHB " + node_name(node_) + " on its own thread");
    thread_.start(ctx_, [this](std::stop_token stop) { run(stop); });
  }
  WorkerThread& thread() { return thread_; }
  int loop_rc() const { return thread_.finished() ? rc_.load() : -1; }
  // Set when the loop ended because the relay service stayed unreachable.
  ServiceFinding finding() const {
    if (!thread_.finished()) return {};
    if (handle_gone_) {
      return {ServiceVerdict::kRelayUnusable,
              "the handle's record no longer names this process (" + unreachable_code_ +
                  "): the relay service started again on this segment"};
    }
    if (!unreachable_) return {};
    return {ServiceVerdict::kRelayUnusable, "the library could not reach the relay service for " +
                                                std::to_string(kRideThrough.count()) + " s (" +
                                                unreachable_code_ + ")"};
  }

 private:
  void run(std::stop_token stop) {
    std::optional<SteadyClock::time_point> failing_since;
    for (;;) {
      notify_.loop_started();
      std::error_code last_beat;
      auto result = node_.heartbeat(stop, [&](const splink::Beat& beat) {
        last_beat = beat.result;
        if (beat.answered()) failing_since.reset();
        notify_.beat(beat);
      });
      rc_ = result ? RC_SUCCESS : rc_of(result.error());
      // A failed beat's own code tells why the loop ended.
      std::error_code cause;
      if (!result) cause = result.error() == splink::errc::hb_failed ? last_beat : result.error();
      if (!stop.stop_requested() && handle_gone(cause)) {
        unreachable_code_ = SplinkReturnCodeName(cause.value());
        handle_gone_ = true;
        return;
      }
      if (stop.stop_requested() || !relay_unreachable(cause)) return;
      auto now = SteadyClock::now();
      if (!failing_since) failing_since = now;
      if (now - *failing_since >= kRideThrough) {
        unreachable_code_ = SplinkReturnCodeName(cause.value());
        unreachable_ = true;
        return;
      }
      if (sleep_until(stop, now + kRestartPause)) return;
      std::string what = rc_ == RC_HB_FAILED ? "a beat failed with " : "the start failed with ";
      notify_.restarting(what + SplinkReturnCodeName(cause.value()) +
                         ": the library could not reach the relay service; starting again");
    }
  }

  Context& ctx_;
  splink::Node& node_;
  HeartbeatNotify& notify_;
  std::atomic<int> rc_{-1};
  std::string unreachable_code_;  // written before the thread finishes
  std::atomic<bool> unreachable_{false};
  std::atomic<bool> handle_gone_{false};
  WorkerThread thread_;  // last: joined before the members above go
};

std::string heartbeat_end_how(Context& ctx, const WatchSummary& s, double duration_s) {
  if (s.abandoned) return "the heartbeat loop could not be deregistered";
  if (s.end == WatchEnd::kSignal) {
    return (s.service.segment_ours() ? "deregistered after " : "stopped by ") +
           ctx.interrupts.signal_name();
  }
  if (s.end == WatchEnd::kDeadline) {
    return "deregistered after --duration " + std::to_string(static_cast<long>(duration_s)) + " s";
  }
  if (s.end == WatchEnd::kServiceLost) return "the relay service went away or restarted";
  if (s.end == WatchEnd::kOutputFailed) return "deregistered: its output could not be written";
  // The loop returned by itself.
  if (s.register_rc == RC_HB_FAILED) {
    return "failed: an exchange failed or the SP answered with a nonzero Status";
  }
  if (s.register_rc == RC_HB_ALREADY_REGISTERED) {
    return "a heartbeat mark is already set on this handle number (left by an earlier user)";
  }
  if (s.register_rc == RC_SUCCESS) return "deregistered by another caller";
  return "the heartbeat could not be started";
}

void report_heartbeat_end(Context& ctx, const WatchSummary& s, double duration_s) {
  std::string how = heartbeat_end_how(ctx, s, duration_s);
  report_end(ctx, s, true,
             "heartbeat ended: " + how + "; ran " +
                 std::to_string(static_cast<long>(std::round(s.elapsed_s))) + " s",
             how);
}

}  // namespace

int run_events(Context& ctx, const EventsOptions& options) {
  Filters filters = parse_filters(options.filters);
  if (!filters.error.empty()) {
    ctx.out.error(filters.error);
    return sptools::kExitUsage;
  }
  std::optional<WatchMetrics> metrics;
  sptools::ExitStatus status = sptools::kExitOk;
  std::optional<splink::Node> node = open_watched(
      ctx, Call::kEvents, options.node, options.buffer_kb, metrics, options.metrics, status);
  if (!node) return status;
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  ServiceWatch watch(node->handle());
  EventWorker worker(ctx, *node, filters, options.count, options.syslog, counted);
  auto start = SteadyClock::now();
  worker.start();
  WatchSummary s;
  run_watch(ctx, *node, watch, worker.thread(), counted,
            {.start = start,
             .seconds = options.timeout_s,
             .worker_ended = [&] { return worker.failed(); },
             .count_reached = [&] { return worker.count_reached(); },
             .library_finding = [&] { return worker.finding(); },
             .on_end = [&] { worker.mute(); },
             .what = "the event wait",
             .stop_note = "stopping the event wait on " + node_name(*node) +
                          " (DeregisterForEvents until the call has returned)",
             .stop_finished = true,
             .results = [&] { worker.take_results(s); },
             .report =
                 [&] {
                   if (!s.service.lost()) s.elapsed_s = seconds_since(start);
                   report_events_end(ctx, s);
                 }},
            s);
  if (s.end == WatchEnd::kServiceLost) return sptools::kExitServiceUnavailable;
  bool failed = s.end == WatchEnd::kWorkerEnded || s.abandoned || !closed_or_gone(s.close_rc);
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

int run_heartbeat(Context& ctx, const HeartbeatOptions& options) {
  std::optional<WatchMetrics> metrics;
  sptools::ExitStatus status = sptools::kExitOk;
  std::optional<splink::Node> node = open_watched(
      ctx, Call::kHeartbeat, options.node, kHeartbeatBufferKB, metrics, options.metrics, status);
  if (!node) return status;
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  ServiceWatch watch(node->handle());
  auto start = SteadyClock::now();
  HeartbeatNotify notify(ctx, counted, *node, start,
                         std::chrono::duration_cast<SteadyClock::duration>(
                             std::chrono::duration<double>(options.alive_every_s)));
  HeartbeatLoop loop(ctx, *node, notify);
  loop.start();
  WatchSummary s;
  // A failed heartbeat leaves its mark on the handle, and the mark outlives
  // the handle: the C++ layer clears it, as the library asks.
  run_watch(ctx, *node, watch, loop.thread(), counted,
            {.start = start,
             .seconds = options.duration_s,
             .worker_ended = [&] { return loop.thread().finished(); },
             .library_finding = [&] { return loop.finding(); },
             .next_tick = [&] { return notify.next_tick(); },
             .tick = [&](SteadyClock::time_point now) { notify.tick(now); },
             // STOPPING=1 now: the stop may wait for the exchange in
             // progress, which the unit's stop timeout bounds, not its watchdog.
             .on_end =
                 [&] {
                   notify.stopping(std::string("stopping: ") + watch_end_name(s.end, true),
                                   s.end == WatchEnd::kServiceLost);
                 },
             .what = "the heartbeat loop",
             .stop_note = "DeRegisterForReverseHB " + node_name(*node) +
                          " until the heartbeat loop has returned",
             .results =
                 [&] {
                   s.elapsed_s = seconds_since(start);
                   s.register_rc = loop.loop_rc();
                   // The loop ended on a failed beat.
                   if (counted && !s.service.lost() && s.register_rc == RC_HB_FAILED) {
                     counted->beat(false);
                   }
                 },
             .report = [&] { report_heartbeat_end(ctx, s, options.duration_s); },
             .while_releasing = [&] { notify.keep_alive(SteadyClock::now()); }},
            s);
  if (s.end == WatchEnd::kServiceLost) return sptools::kExitServiceUnavailable;
  if (s.register_rc == RC_HB_FAILED) return sptools::kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS || !closed_or_gone(s.close_rc);
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

}  // namespace splinkctl
