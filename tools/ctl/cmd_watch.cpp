// `events` and `heartbeat`: a worker thread inside one blocking library
// call (Node::next_event back to back, each event printed as it arrives;
// Node::heartbeat, its signs of life from the beats confirmed in the
// segment, never from a timer), and the main thread, never inside a library
// call, that ends it on Ctrl-C, a deadline, --count, the call's return, or a
// relay service that went away or restarted (exit 5: the library's wait
// would loop on the old segment for ever), so that a service manager
// restarts it. A stop request makes the C++ layer withdraw the call
// (DeregisterForEvents, DeRegisterForReverseHB); for events it also
// consumes a withdrawal the call did not report, which would make the next
// owner of the handle number return RC_DEREGISTERED at once.
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <splink.hpp>

#include "commands.h"
#include "common/message.h"
#include "diagnosis.h"
#include "metrics.h"
#include "node_report.h"
#include "output.h"
#include "probe.h"
#include "protocol/budgets.h"
#include "service_watch.h"
#include "workers.h"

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

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished) {
  auto give_up = SteadyClock::now() + kPatience;
  while (!ctx.wakeup.wait_until(std::min(give_up, SteadyClock::now() + kPatienceNote), finished)) {
    if (SteadyClock::now() >= give_up) return false;
    ctx.out.warn("still waiting for " + what + " to return after its withdrawal");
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
    text += "; relay service lost: " + s.service.seen + "; " +
            (heartbeat ? "nothing deregistered" : "nothing withdrawn") +
            " and the handle not closed (not ours any more)";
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
  if (s.service.lost()) {
    if (metrics) {
      metrics->restart_seen();
      metrics->write_now();
    }
    s.lock_left =
        release_lock_before_leaving(ctx, s.end == WatchEnd::kSignal, finish.while_releasing);
    finish.results();
    finish.report();
    leave_now(sptools::kExitServiceUnavailable);
  }
  if (finish.stop_finished || !worker.finished()) {
    ctx.out.note(kVerboseSteps, finish.stop_note);
    worker.stop();
    s.abandoned = !wait_for_worker(ctx, finish.what, [&] { return worker.finished(); });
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
  s.close_rc = close_node(ctx, node);
  finish.report();
}

// events --syslog: each call's result to the system log (facility daemon;
// `echo`: to standard error too). The read position noted before the call
// tells an RC_SYSTEM_ERROR apart: a malformed event taken (LOG_WARNING) or
// an unusable segment, node or lock (LOG_ERR).
class EventLogger {
 public:
  EventLogger(bool echo, int handle, int node) : handle_(handle), node_(node) {
    openlog("splinkctl", LOG_PID | (echo ? LOG_PERROR : 0), LOG_DAEMON);
  }
  ~EventLogger() { closelog(); }

  void before_call() {
    if (const CallerRecord* record = our_record())
      read_index_before_ = probe::load(record->EventReadIndex);
  }

  void after_call(int rc, std::span<const std::uint8_t> buffer) {
    if (rc == RC_SUCCESS) {
      std::optional<std::size_t> length = sptools::declared_length(buffer);
      log(event_log_line(node_,
                         buffer.first(std::min(buffer.size(), length.value_or(buffer.size())))));
    } else if (rc == RC_INVALID_BUFFER || (rc == RC_SYSTEM_ERROR && took_malformed_event())) {
      log(lost_event_log_line(node_, rc));
    } else if (rc == RC_SYSTEM_ERROR) {
      log({LOG_ERR, "node " + std::to_string(node_) +
                        " RegisterForEvents RC_SYSTEM_ERROR: the segment, the node or the "
                        "lock is unusable"});
    }  // the watch reports the other codes itself
  }

 private:
  static void log(const LogLine& line) { syslog(line.priority, "%s", line.text.c_str()); }

  // The handle's record, when the segment is attached and the handle indexes it.
  const CallerRecord* our_record() const {
    bool usable = view_.attached() && handle_ >= 1 && handle_ <= SPLINK_MAX_HANDLE;
    return usable ? &view_.region()->Records[handle_ - 1] : nullptr;
  }

  // Whether the call took a slot whose header claims more than a slot holds
  // (which RegisterForEvents refuses with RC_SYSTEM_ERROR).
  bool took_malformed_event() const {
    const CallerRecord* record = our_record();
    if (record == nullptr || node_ < 0 || node_ >= SPLINK_NODE_COUNT) return false;
    std::int32_t after = probe::load(record->EventReadIndex);
    if (after < 0 || after >= SPLINK_RING_SLOTS || after == read_index_before_) return false;
    int slot = (after + SPLINK_RING_SLOTS - 1) % SPLINK_RING_SLOTS;
    std::span<const std::uint8_t> bytes(view_.region()->Nodes[node_].EventRing[slot],
                                        SPLINK_RING_SLOT_SIZE);
    std::optional<std::size_t> claimed = sptools::declared_length(bytes);
    return claimed && *claimed > SPLINK_RING_SLOT_SIZE;
  }

  probe::SegmentView view_;
  const int handle_;
  const int node_;
  std::int32_t read_index_before_ = -1;  // -1: not registered yet
};

// Pause before the next call after RC_SYSTEM_ERROR, so that a failure that
// repeats at every call does not spin.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

void pause_unless_stopped(std::stop_token stop) {
  sleep_until(stop, SteadyClock::now() + kPauseAfterFailure);
}

// The thread that waits for events and prints the first `limit` (0: all),
// logging each call's result with `syslog`.
class EventWorker {
 public:
  EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit, bool syslog,
              WatchMetrics* metrics)
      : ctx_(ctx), node_(node), filters_(filters), limit_(limit), metrics_(metrics) {
    if (syslog) logger_.emplace(ctx.out.verbosity() >= kVerboseSteps, node.handle(), node.node());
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
  void take_results(WatchSummary& s) const {
    s.events = delivered_;
    s.register_rc = failed() ? failure_rc_.load() : last_rc_.load();
  }

  // Calls in a row that returned RC_SYSTEM_ERROR, each of which may have
  // taken a malformed ring event; past a full ring of them the watch fails.
  static constexpr int kMaxSystemErrorsInARow = SPLINK_RING_SLOTS + 1;

 private:
  void run(std::stop_token stop) {
    for (;;) {
      if (logger_) logger_->before_call();
      auto result = node_.next_event(stop, filters_.bytes);
      bool stopping = stop.stop_requested();
      if (logger_ && !(stopping && !result)) {
        logger_->after_call(result ? RC_SUCCESS : rc_of(result.error()),
                            result ? result->bytes() : std::span<const std::uint8_t>{});
      }
      // Once stopped, the layer hands over an event it kept, then ends.
      if (!result && result.error() == splink::errc::deregistered && stopping) break;
      if (!handle_result(result, stopping)) break;
      if (!result && result.error() == splink::errc::system_error) pause_unless_stopped(stop);
    }
  }

  // False when the watch cannot go on.
  bool handle_result(const splink::Result<splink::Event>& result, bool stopping) {
    auto when = WallClock::now();
    int rc = result ? RC_SUCCESS : rc_of(result.error());
    last_rc_ = rc;
    if (rc != RC_SYSTEM_ERROR) system_errors_in_a_row_ = 0;
    ctx_.out.note(kVerboseSteps,
                  "RegisterForEvents " + node_name(node_) + ": " + SplinkReturnCodeName(rc));
    auto take = [this](TakenKind kind) {
      if (metrics_) metrics_->taken(kind);
    };
    if (rc == RC_SUCCESS) {
      take(result->reset_code() ? TakenKind::kReset : TakenKind::kEvent);
      report_event(when, *result, stopping);
      return true;
    }
    // RC_SYSTEM_ERROR: a malformed ring event taken, or a failure that
    // repeats at every call. RC_DEREGISTERED before a stop: someone else
    // withdrew the registration (or an earlier owner of the number did).
    if (rc == RC_INVALID_BUFFER ||
        (rc == RC_SYSTEM_ERROR && ++system_errors_in_a_row_ < kMaxSystemErrorsInARow)) {
      take(rc == RC_INVALID_BUFFER ? TakenKind::kTooLong : TakenKind::kMalformed);
      report_lost(when, rc);
      return true;  // the event was taken; wait on
    }
    if (!stopping) failure_rc_ = rc;
    return false;
  }

  void report_event(WallClock::time_point when, const splink::Event& event, bool stopping) {
    sptools::MessageView message = *sptools::decode_message(event.bytes());
    std::optional<std::uint8_t> code = event.reset_code();
    ctx_.out.dump("event from " + node_name(node_), message.whole);
    if (stopping || !printing_) {
      if (code) {
        ctx_.out.warn("a reset event (code " + hex_byte(*code) +
                      ") came while stopping and was taken from node " +
                      std::to_string(node_.node()));
      }
      return;
    }
    int seq = ++delivered_;
    bool last = count_reached();
    if (last) printing_ = false;  // exactly --count events are printed
    Json object = {
        {"kind", "event"}, {"time", iso_time(when)}, {"node", node_.node()}, {"seq", seq}};
    object.update(rc_json(RC_SUCCESS));
    object["reset"] = code.has_value();
    std::string text = iso_time(when) + "  event " + std::to_string(seq) + "  ";
    if (code) {
      object["reset_code"] = *code;
      text += "RESET EVENT code " + hex_byte(*code) + "  ";
    }
    object["message"] = message_json(message);
    text += header_text(message) + "  command " + bytes_text(message.command) + "  data " +
            bytes_text(message.data);
    ctx_.out.result(text, object);
    if (last) ctx_.wakeup.notify();  // the main thread ends the watch now, not at a signal
  }

  void report_lost(WallClock::time_point when, int rc) {
    if (!printing_) return;
    Json object = {{"kind", "lost"}, {"time", iso_time(when)}, {"node", node_.node()}};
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
  std::atomic<int> delivered_{0};
  std::atomic<int> failure_rc_{-1};
  std::atomic<int> last_rc_{-1};    // of the call that returned last
  int system_errors_in_a_row_ = 0;  // worker thread only
  WorkerThread thread_;             // last: joined before the members above go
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

// While a beat is due, well below the 20 ms an exchange takes at least; a
// beat comes 5 s after the previous one, and until 4.5 s have passed slower
// looks still see a beat's status turn good, and a hung exchange.
constexpr auto kBeatDueSample = std::chrono::milliseconds(2);
constexpr auto kIdleSample = std::chrono::milliseconds(100);
constexpr auto kBeatDueAfter = std::chrono::milliseconds(4500);

// The one source of the heartbeat's beats: a thread samples the segment and
// the BeatDetector confirms each good beat, which is counted and gives an
// "alive" line, READY=1 after the first and WATCHDOG=1 after each. The main
// thread's ticks ping within the library's bounds (WatchdogPolicy) with a
// line saying that no beat came; after STOPPING=1, silence.
class HeartbeatNotify {
 public:
  using Clock = std::chrono::steady_clock;

  // `loop_running`: RegisterForReverseHB, started at `start`, has not returned.
  HeartbeatNotify(Context& ctx, WatchMetrics* metrics, const splink::Node& node,
                  std::function<bool()> loop_running, Clock::time_point start)
      : ctx_(ctx),
        metrics_(metrics),
        notifier_(ctx.out),
        node_(node.node()),
        handle_(node.handle()),
        start_(start),
        policy_(start),
        watcher_([this, loop_running](std::stop_token quit) { watch_beats(loop_running, quit); }) {}

  // The main thread's tick, once a look found the relay service still there.
  void tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    WatchdogPolicy::Action action = policy_.on_tick(now);
    if (action.ping) notifier_.send("WATCHDOG=1");
    if (action.journal.empty()) return;
    notifier_.send("STATUS=" + action.journal);
    auto now_wall = WallClock::now();
    ctx_.out.result(
        iso_time(now_wall) + "  heartbeat on node " + std::to_string(node_) + ": " + action.journal,
        {{"kind", "waiting"},
         {"time", iso_time(now_wall)},
         {"node", node_},
         {"message", action.journal}});
  }

  Clock::time_point next_tick() const {
    std::lock_guard lock(mutex_);
    return policy_.next_tick();
  }

  // From here on no more lines or pings; STOPPING=1 with `why`.
  void stopping(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    watcher_.request_stop();
    watcher_.join();
    notifier_.send("STOPPING=1\nSTATUS=heartbeat " + why);
  }

  // WATCHDOG=1 at most once a tick, also after stopping(), while the process
  // waits for a call of its own to give the lock file back: killed by the
  // watchdog there, it would leave the lock behind.
  void keep_alive(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now - last_keep_alive_ < WatchdogPolicy::kTick) return;
    last_keep_alive_ = now;
    notifier_.send("WATCHDOG=1");
  }

 private:
  void watch_beats(const std::function<bool()>& loop_running, std::stop_token quit) {
    const int handle = handle_;
    if (handle < 1 || handle > SPLINK_MAX_HANDLE) return;
    probe::SegmentView view;
    if (!view.attached()) return;  // no signs: the watchdog then does its work
    const SharedRegion* region = view.region();
    BeatDetector detector(handle);
    int good = 0;
    std::optional<Clock::time_point> last_beat;
    while (!quit.stop_requested()) {
      auto now = Clock::now();
      BeatSample sample{now, probe::load(region->CurrentHandle),
                        probe::load(region->Records[handle - 1].ExchangeStatus), loop_running()};
      if (detector.feed(sample)) {
        good_beat(++good);
        last_beat = now;
      }
      bool due = !last_beat || now - *last_beat >= kBeatDueAfter;
      std::this_thread::sleep_for(due ? kBeatDueSample : kIdleSample);
    }
  }

  void good_beat(int count) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    policy_.on_beat(Clock::now());
    if (count == 1) {
      notifier_.send("READY=1\nSTATUS=heartbeat running on node " + std::to_string(node_) +
                     ", handle " + std::to_string(handle_));
    }
    notifier_.send("WATCHDOG=1");
    if (metrics_) metrics_->beat(true);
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

  Context& ctx_;
  WatchMetrics* const metrics_;
  ServiceNotifier notifier_;
  const int node_;
  const int handle_;
  const Clock::time_point start_;
  mutable std::mutex mutex_;  // the watcher's thread and the main thread
  WatchdogPolicy policy_;
  bool stopped_ = false;
  Clock::time_point last_keep_alive_{};
  std::jthread watcher_;  // last: started once the members above are there
};

std::string heartbeat_end_how(Context& ctx, const WatchSummary& s, double duration_s) {
  if (s.abandoned) return "the heartbeat loop could not be deregistered";
  if (s.end == WatchEnd::kSignal) {
    return (s.service.lost() ? "stopped by " : "deregistered after ") +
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
  bool failed = s.end == WatchEnd::kWorkerEnded || s.abandoned || s.close_rc != RC_SUCCESS;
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
  std::atomic<int> loop_rc{-1};
  WorkerThread worker;
  ctx.out.note(kVerboseSteps, "RegisterForReverseHB " + node_name(*node) + " on its own thread");
  worker.start(ctx, [&](std::stop_token stop) {
    auto result = node->heartbeat(stop);
    loop_rc = result ? RC_SUCCESS : rc_of(result.error());
  });
  HeartbeatNotify notify(
      ctx, counted, *node, [&worker] { return !worker.finished(); }, start);
  WatchSummary s;
  // A failed heartbeat leaves its mark on the handle, and the mark outlives
  // the handle: the C++ layer clears it, as the library asks.
  run_watch(
      ctx, *node, watch, worker, counted,
      {.start = start,
       .seconds = options.duration_s,
       .worker_ended = [&] { return worker.finished(); },
       .next_tick = [&] { return notify.next_tick(); },
       .tick = [&](SteadyClock::time_point now) { notify.tick(now); },
       // STOPPING=1 now: the stop may wait for the exchange in
       // progress, which the unit's stop timeout bounds, not its watchdog.
       .on_end = [&] { notify.stopping(std::string("stopping: ") + watch_end_name(s.end, true)); },
       .what = "the heartbeat loop",
       .stop_note =
           "DeRegisterForReverseHB " + node_name(*node) + " until the heartbeat loop has returned",
       .results =
           [&] {
             s.elapsed_s = seconds_since(start);
             s.register_rc = worker.finished() ? loop_rc.load() : -1;
             // The loop ended on a failed beat.
             if (counted && !s.service.lost() && s.register_rc == RC_HB_FAILED) {
               counted->beat(false);
             }
           },
       .report = [&] { report_heartbeat_end(ctx, s, options.duration_s); },
       .while_releasing = [&] { notify.keep_alive(SteadyClock::now()); }},
      s);
  if (s.register_rc == RC_HB_FAILED) return sptools::kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS || s.close_rc != RC_SUCCESS;
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

}  // namespace splinkctl
