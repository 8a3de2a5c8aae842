#include "workers.h"

#include <splink.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/hex.h"
#include "common/message.h"
#include "common/service_timeouts.h"
#include "filter.h"
#include "format.h"
#include "metrics.h"
#include "node_report.h"
#include "output.h"
#include "probe.h"
#include "service_watch.h"

#ifdef SPLINK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace splinkctl {

namespace {
constexpr auto kPatience = std::chrono::seconds(100);
constexpr auto kPatienceNote = std::chrono::seconds(10);
// The longest one library call holds the lock, with slack for the call's
// own work around it.
constexpr auto kLockHoldLimit = std::chrono::seconds(sptools::service::budget::kLockHoldSeconds +
                                                     sptools::service::kMarginSeconds);
constexpr auto kLockLookPause = std::chrono::milliseconds(100);
constexpr auto kLockNote = std::chrono::seconds(30);
}  // namespace

bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished) {
  auto give_up = SteadyClock::now() + kPatience;
  while (!ctx.wakeup.wait_until(std::min(give_up, SteadyClock::now() + kPatienceNote), finished)) {
    if (SteadyClock::now() >= give_up) return false;
    ctx.out.warn("still waiting for " + what + " to return after its withdrawal");
  }
  return true;
}

LockRelease release_lock_before_leaving(Context& ctx, bool prompt,
                                        const std::function<void()>& while_waiting) {
  auto start = SteadyClock::now();
  auto give_up = start + kLockHoldLimit;
  auto next_note = start;  // said at once, then every half minute
  LockRelease release;
  auto stop_now = [&] { return prompt || ctx.interrupts.requested(); };
  while ((release.held_at_end = process_holds_lock()) && !stop_now()) {
    auto now = SteadyClock::now();
    if (now >= give_up) break;
    if (now >= next_note) {
      ctx.out.warn("waiting for the library call in progress to give the lock file back");
      next_note = now + kLockNote;
    }
    if (while_waiting) while_waiting();
    ctx.wakeup.wait_until(now + kLockLookPause, [&] { return ctx.interrupts.requested(); });
  }
  release.waited_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return release;
}

void leave_now(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

ServiceNotifier::ServiceNotifier(Output& out) : out_(out) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (active_ && !built_with_systemd()) {
    out_.warn(
        "NOTIFY_SOCKET is set, but this splinkctl was built without libsystemd: the service "
        "manager gets no READY=1 or WATCHDOG=1 from it");
  }
}

bool ServiceNotifier::built_with_systemd() {
#ifdef SPLINK_HAVE_LIBSYSTEMD
  return true;
#else
  return false;
#endif
}

void ServiceNotifier::ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void ServiceNotifier::watchdog() { send("WATCHDOG=1"); }

void ServiceNotifier::status(const std::string& status) { send("STATUS=" + status); }

void ServiceNotifier::stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + status); }

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
#ifdef SPLINK_HAVE_LIBSYSTEMD
  int rc = sd_notify(0, message.c_str());
  if (rc < 0) out_.note(kVerboseSteps, "sd_notify failed: " + message);
#endif
  out_.note(kVerboseDumps, "notified the service manager: " + message);
}

namespace {

long whole_seconds(WatchdogPolicy::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

WatchdogPolicy::WatchdogPolicy(Clock::time_point start) : last_beat_(start), last_ping_(start) {}

WatchdogPolicy::Action WatchdogPolicy::on_beat(Clock::time_point now) {
  last_beat_ = now;
  last_ping_ = now;
  last_journal_.reset();
  overdue_told_ = false;
  return {true, {}};
}

WatchdogPolicy::Action WatchdogPolicy::on_tick(Clock::time_point now) {
  auto waiting = now - last_beat_;
  if (waiting >= kOverdue) {
    if (overdue_told_) return {};
    overdue_told_ = true;
    return {false, "no beat confirmed for " + std::to_string(whole_seconds(waiting)) +
                       " s, longer than a beat may take (" + std::to_string(kOverdue.count()) +
                       " s): no more watchdog pings"};
  }
  if (waiting < kTick + kLateBy || now - last_ping_ < kTick) return {};
  last_ping_ = now;
  Action action{true, {}};
  if (!last_journal_ || now - *last_journal_ >= kJournalEvery) {
    last_journal_ = now;
    action.journal = "no beat confirmed for " + std::to_string(whole_seconds(waiting)) +
                     " s; the exchange in progress may take up to " +
                     std::to_string(sptools::service::budget::kExchangeSeconds) + " s";
  }
  return action;
}

WatchdogPolicy::Clock::time_point WatchdogPolicy::next_tick() const {
  if (overdue_told_) return Clock::time_point::max();
  auto next = std::max(last_ping_ + kTick, last_beat_ + kTick + kLateBy);
  return std::min(next, last_beat_ + kOverdue);
}

namespace {

// Well below the 20 ms an exchange takes at least (the library's first look
// at IoComplete comes right after the signal, its next 20 ms later), while
// a beat is due; a beat comes 5 s after the previous one ended, and until
// 4.5 s have passed slower looks are enough (they still see a beat's
// status turn good, and a hung exchange).
constexpr auto kBeatDueSample = std::chrono::milliseconds(2);
constexpr auto kIdleSample = std::chrono::milliseconds(100);
constexpr auto kBeatDueAfter = std::chrono::milliseconds(4500);

}  // namespace

bool BeatDetector::feed(const BeatSample& s) {
  bool ours = s.current_handle == handle_;
  bool status_turned_good =
      s.exchange_status == 0 && last_status_.has_value() && *last_status_ != 0;
  bool exchange_left_us = ours_in_progress_ && !ours && s.exchange_status == 0;
  if (!candidate_ && (exchange_left_us || status_turned_good)) candidate_ = s.when;
  ours_in_progress_ = ours;
  last_status_ = s.exchange_status;

  if (!candidate_) return false;
  if (!s.loop_running || ours) {
    // The loop ended (the beat failed), or the next exchange began before
    // the grace ran out, which the 5 s pause between beats rules out.
    if (!s.loop_running) candidate_.reset();
    return false;
  }
  if (s.when - *candidate_ < kGrace) return false;
  candidate_.reset();
  return true;
}

BeatWatcher::BeatWatcher(int handle, std::function<bool()> loop_running, OnGoodBeat on_good_beat)
    : handle_(handle),
      loop_running_(std::move(loop_running)),
      on_good_beat_(std::move(on_good_beat)) {}

BeatWatcher::~BeatWatcher() { stop(); }

void BeatWatcher::start() {
  thread_ = std::thread([this] { run(); });
}

void BeatWatcher::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

void BeatWatcher::run() {
  if (handle_ < 1 || handle_ > SPLINK_MAX_HANDLE) return;
  probe::SegmentView view;
  if (!view.attached()) return;  // no signs: the watchdog then does its work
  const SharedRegion* region = view.region();
  BeatDetector detector(handle_);
  int good = 0;
  std::optional<std::chrono::steady_clock::time_point> last_beat;
  while (!quit_) {
    auto now = std::chrono::steady_clock::now();
    BeatSample sample{now, probe::load(region->CurrentHandle),
                      probe::load(region->Records[handle_ - 1].ExchangeStatus), loop_running_()};
    if (detector.feed(sample)) {
      on_good_beat_(++good);
      last_beat = now;
    }
    bool due = !last_beat || now - *last_beat >= kBeatDueAfter;
    std::this_thread::sleep_for(due ? kBeatDueSample : kIdleSample);
  }
}

HeartbeatNotify::HeartbeatNotify(Output& out, int handle, int node,
                                 std::function<bool()> loop_running, Clock::time_point start,
                                 OnBeat on_beat, OnWaiting on_waiting)
    : notifier_(out),
      status_("heartbeat running on node " + std::to_string(node) + ", handle " +
              std::to_string(handle)),
      on_beat_(std::move(on_beat)),
      on_waiting_(std::move(on_waiting)),
      policy_(start) {
  watcher_ = std::make_unique<BeatWatcher>(handle, std::move(loop_running),
                                           [this](int count) { good_beat(count); });
  watcher_->start();
}

HeartbeatNotify::~HeartbeatNotify() { watcher_->stop(); }

void HeartbeatNotify::good_beat(int count) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  policy_.on_beat(Clock::now());
  if (count == 1) notifier_.ready(status_);
  notifier_.watchdog();
  on_beat_(count);
}

void HeartbeatNotify::tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  WatchdogPolicy::Action action = policy_.on_tick(now);
  if (action.ping) notifier_.watchdog();
  if (action.journal.empty()) return;
  notifier_.status(action.journal);
  on_waiting_(action.journal);
}

HeartbeatNotify::Clock::time_point HeartbeatNotify::next_tick() const {
  std::lock_guard lock(mutex_);
  return policy_.next_tick();
}

void HeartbeatNotify::keep_alive(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - last_keep_alive_ < std::chrono::seconds(sptools::service::kWatchdogTickSeconds)) return;
  last_keep_alive_ = now;
  notifier_.watchdog();
}

void HeartbeatNotify::stopping(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  watcher_->stop();
  notifier_.stopping("heartbeat " + why);
}

namespace {

std::string hex_run(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : sptools::to_hex(bytes, "");
}

}  // namespace

LogLine event_log_line(int node, std::span<const std::uint8_t> event) {
  std::string prefix = "node " + std::to_string(node) + " ";
  std::optional<sptools::MessageView> message = sptools::decode_message(event);
  if (!message) {
    return {LOG_WARNING, prefix + "malformed event: " + std::to_string(event.size()) +
                             " bytes, shorter than a header: " + hex_run(event)};
  }
  std::optional<std::uint8_t> code = sptools::reset_code(*message);
  std::string text = prefix + (code ? "RESET event code " + hex_byte(*code) + " " : "event ") +
                     "type " + hex_byte(message->type) + " command " + hex_run(message->command) +
                     " data " + hex_run(message->data);
  if (message->truncated) text += " (shorter than its header declares)";
  return {code ? LOG_WARNING : LOG_INFO, text};
}

LogLine lost_event_log_line(int node, int rc) {
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

bool took_malformed_event(const NodeBlock& block, std::int32_t read_index_before,
                          std::int32_t read_index_after) {
  if (read_index_after < 0 || read_index_after >= SPLINK_RING_SLOTS) return false;
  if (read_index_after == read_index_before) return false;  // nothing was taken
  int slot = (read_index_after + SPLINK_RING_SLOTS - 1) % SPLINK_RING_SLOTS;
  std::span<const std::uint8_t> bytes(block.EventRing[slot], SPLINK_RING_SLOT_SIZE);
  std::optional<std::size_t> claimed = sptools::declared_length(bytes);
  return claimed && *claimed > SPLINK_RING_SLOT_SIZE;
}

EventSyslog::EventSyslog(bool echo) {
  openlog("splinkctl", LOG_PID | (echo ? LOG_PERROR : 0), LOG_DAEMON);
}

EventSyslog::~EventSyslog() { closelog(); }

void EventSyslog::log(const LogLine& line) { syslog(line.priority, "%s", line.text.c_str()); }

EventLogger::EventLogger(bool echo, int handle, int node)
    : log_(echo), handle_(handle), node_(node) {}

void EventLogger::before_call() {
  if (!view_.attached() || handle_ < 1 || handle_ > SPLINK_MAX_HANDLE) return;
  read_index_before_ = probe::load(view_.region()->Records[handle_ - 1].EventReadIndex);
}

bool EventLogger::after_call(int rc, std::span<const std::uint8_t> buffer) {
  switch (rc) {
    case RC_SUCCESS: {
      std::optional<std::size_t> length = sptools::declared_length(buffer);
      std::size_t size = std::min(buffer.size(), length.value_or(buffer.size()));
      log_.log(event_log_line(node_, buffer.first(size)));
      return false;
    }
    case RC_INVALID_BUFFER:
      log_.log(lost_event_log_line(node_, rc));
      return false;
    case RC_SYSTEM_ERROR:
      break;
    default:
      return false;  // the watch reports these itself
  }
  bool malformed = false;
  if (view_.attached() && handle_ >= 1 && handle_ <= SPLINK_MAX_HANDLE && node_ >= 0 &&
      node_ < SPLINK_NODE_COUNT) {
    std::int32_t after = probe::load(view_.region()->Records[handle_ - 1].EventReadIndex);
    malformed = took_malformed_event(view_.region()->Nodes[node_], read_index_before_, after);
  }
  if (malformed) {
    log_.log(lost_event_log_line(node_, rc));
  } else {
    log_.log({LOG_ERR, "node " + std::to_string(node_) +
                           " RegisterForEvents RC_SYSTEM_ERROR: the segment, the node or the "
                           "lock is unusable"});
  }
  return malformed;
}

namespace {
// Pause before the next call after RC_SYSTEM_ERROR, so that a failure that
// repeats at every call does not spin.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

void pause_unless_stopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, kPauseAfterFailure, [] { return false; });
}
}  // namespace

Filters parse_filters(const std::vector<std::string>& hex) {
  Filters filters;
  if (hex.size() > INT16_MAX) {
    filters.error = "at most " + std::to_string(INT16_MAX) + " filters";
    return filters;
  }
  for (const std::string& text : hex) {
    FilterParse parsed = parse_filter(text);
    if (!parsed.ok()) {
      filters.error = "--filter " + parsed.error;
      return filters;
    }
    filters.bytes.push_back(std::move(parsed.bytes));
  }
  return filters;
}

EventWorker::EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit)
    : ctx_(ctx), node_(node), filters_(filters), limit_(limit) {}

EventWorker::~EventWorker() { join(); }

void EventWorker::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void EventWorker::stop() {
  printing_ = false;
  thread_.request_stop();
}

void EventWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void EventWorker::abandon() { thread_.detach(); }

void EventWorker::run(std::stop_token stop) {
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
  finished_ = true;
  ctx_.wakeup.notify();
}

bool EventWorker::handle_result(const splink::Result<splink::Event>& result, bool stopping) {
  auto when = WallClock::now();
  int rc = result ? RC_SUCCESS : rc_of(result.error());
  last_rc_ = rc;
  if (rc != RC_SYSTEM_ERROR) system_errors_in_a_row_ = 0;
  ctx_.out.note(kVerboseSteps,
                "RegisterForEvents " + node_name(node_) + ": " + SplinkReturnCodeName(rc));
  count(result, rc);
  switch (rc) {
    case RC_SUCCESS:
      report_event(when, *result, stopping);
      return true;
    case RC_INVALID_BUFFER:
      report_lost(when, rc);
      return true;  // the event was taken; wait on
    case RC_SYSTEM_ERROR:
      // A ring event whose header claims more than its slot is taken and
      // refused this way; so are failures that repeat at every call.
      if (++system_errors_in_a_row_ < kMaxSystemErrorsInARow) {
        report_lost(when, rc);
        return true;
      }
      break;
    default:
      // RC_DEREGISTERED before a stop: someone else withdrew the
      // registration (or an earlier owner of the handle number left a
      // withdrawal behind).
      break;
  }
  if (!stopping) failure_rc_ = rc;
  return false;
}

// What the call took from the ring: an event, a reset event, one too long
// for the buffer, or (an RC_SYSTEM_ERROR the watch goes on past) a
// malformed one.
void EventWorker::count(const splink::Result<splink::Event>& result, int rc) {
  if (metrics_ == nullptr) return;
  if (rc == RC_SUCCESS) {
    metrics_->taken(result->reset_code() ? TakenKind::kReset : TakenKind::kEvent);
  } else if (rc == RC_INVALID_BUFFER) {
    metrics_->taken(TakenKind::kTooLong);
  } else if (rc == RC_SYSTEM_ERROR && system_errors_in_a_row_ + 1 < kMaxSystemErrorsInARow) {
    metrics_->taken(TakenKind::kMalformed);
  }
}

void EventWorker::report_event(WallClock::time_point when, const splink::Event& event,
                               bool stopping) {
  sptools::MessageView message = *sptools::decode_message(event.bytes());
  std::optional<std::uint8_t> code = event.reset_code();
  ctx_.out.dump("event from " + node_name(node_), message.whole);
  if (stopping || !printing_) {
    if (code)
      ctx_.out.warn("a reset event (code " + hex_byte(*code) +
                    ") came while stopping and was taken from node " +
                    std::to_string(node_.node()));
    return;
  }
  int seq = ++delivered_;
  bool last = count_reached();
  if (last) printing_ = false;  // exactly --count events are printed
  Json object = {{"kind", "event"}, {"time", iso_time(when)}, {"node", node_.node()}, {"seq", seq}};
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

void EventWorker::report_lost(WallClock::time_point when, int rc) {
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

SteadyClock::time_point deadline_after(SteadyClock::time_point start, double seconds) {
  if (seconds <= 0) return SteadyClock::time_point::max();
  return start +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

Json end_json(const WatchSummary& s, bool heartbeat, const std::string& how,
              const std::string& signal) {
  auto rc = [](int code) { return code < 0 ? Json() : rc_json(code); };
  bool lost = s.ending.service.lost();
  Json service_lost = nullptr;
  if (lost) {
    service_lost = {{"verdict", verdict_name(s.ending.service.verdict)},
                    {"seen", s.ending.service.seen}};
  }
  return {{"kind", "end"},
          {"reason", watch_end_name(s.ending.end, heartbeat)},
          {"how", how},
          {"elapsed_seconds", s.elapsed_s},
          {"register", rc(s.register_rc)},
          {"close", rc(s.close_rc)},
          {"clean", !s.abandoned && !lost},
          {"abandoned", s.abandoned},
          {"signal", s.ending.end == WatchEnd::kSignal ? Json(signal) : Json()},
          {"service_lost", service_lost},
          {"lock_left", lost && s.lock_left}};
}

}  // namespace splinkctl
