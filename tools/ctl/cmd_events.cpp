// `events`: Node::next_event back to back on a worker thread, each event
// printed as it arrives, until Ctrl-C, --timeout, --count or a relay service
// that went away or restarted (exit 5: the wait would loop on the old
// segment for ever). The C++ layer's stop withdraws the wait in progress and
// consumes a withdrawal the call did not report: one left pending would
// make the next owner of the handle number return RC_DEREGISTERED at once.
#include <syslog.h>

#include <condition_variable>
#include <mutex>
#include <splink.hpp>

#include "commands.h"
#include "common/message.h"
#include "node_report.h"
#include "output.h"
#include "probe.h"
#include "workers.h"

namespace splinkctl {
namespace {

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
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, kPauseAfterFailure, [] { return false; });
}

// The thread that waits for events and prints the first `limit` (0: all).
class EventWorker {
 public:
  EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit,
              EventLogger* logger, WatchMetrics* metrics)
      : ctx_(ctx),
        node_(node),
        filters_(filters),
        limit_(limit),
        logger_(logger),
        metrics_(metrics) {}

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
  EventLogger* const logger_;
  WatchMetrics* const metrics_;
  std::atomic<bool> printing_{true};
  std::atomic<int> delivered_{0};
  std::atomic<int> failure_rc_{-1};
  std::atomic<int> last_rc_{-1};    // of the call that returned last
  int system_errors_in_a_row_ = 0;  // worker thread only
  WorkerThread thread_;             // last: joined before the members above go
};

std::string how_it_ended(Context& ctx, const WatchSummary& s) {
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

void report(Context& ctx, const WatchSummary& s) {
  std::string how = how_it_ended(ctx, s);
  std::string text = "end: " + how + " after " + std::to_string(s.events) + " event(s)";
  if (s.abandoned) text += "; the event wait could not be withdrawn";
  report_end(ctx, s, false, text, how);
}

}  // namespace

int run_events(Context& ctx, const EventsOptions& options) {
  Filters filters = parse_filters(options.filters);
  if (!filters.error.empty()) {
    ctx.out.error(filters.error);
    return sptools::kExitUsage;
  }
  std::optional<WatchMetrics> metrics;
  int status = sptools::kExitOk;
  std::optional<splink::Node> node = open_watched(
      ctx, Call::kEvents, options.node, options.buffer_kb, metrics, options.metrics, status);
  if (!node) return status;
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  ServiceWatch watch(node->handle());
  std::optional<EventLogger> logger;
  if (options.syslog) {
    logger.emplace(ctx.out.verbosity() >= kVerboseSteps, node->handle(), node->node());
  }
  EventWorker worker(ctx, *node, filters, options.count, logger ? &*logger : nullptr, counted);
  auto start = SteadyClock::now();
  worker.start();
  WatchSummary s;
  wait_for_end(ctx, watch, counted,
               {.start = start,
                .seconds = options.timeout_s,
                .worker_ended = [&] { return worker.failed(); },
                .count_reached = [&] { return worker.count_reached(); }},
               s);
  worker.mute();
  finish_watch(ctx, *node, worker.thread(), counted, s,
               {.what = "the event wait",
                .stop_note = "stopping the event wait on " + node_name(*node) +
                             " (DeregisterForEvents until the call has returned)",
                .stop_finished = true,
                .results = [&] { worker.take_results(s); },
                .report =
                    [&] {
                      if (!s.service.lost()) s.elapsed_s = seconds_since(start);
                      report(ctx, s);
                    }});
  bool failed = s.end == WatchEnd::kWorkerEnded || s.abandoned || s.close_rc != RC_SUCCESS;
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

}  // namespace splinkctl
