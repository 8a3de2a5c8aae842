// `events`: RegisterForEvents in a loop on a worker thread, each event
// printed as it arrives; the main thread ends the wait with
// DeregisterForEvents on Ctrl-C, after --timeout or once --count events came.
#include <splink.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <thread>

#include "commands.h"
#include "filter.h"
#include "format.h"
#include "hex.h"
#include "node_handle.h"
#include "withdraw.h"

namespace splinkctl {
namespace {

struct Filters {
  std::vector<std::string> bytes;
  std::vector<const char*> pointers;  // into `bytes`, as the library takes them
  std::string error;
};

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
  for (const std::string& bytes : filters.bytes) filters.pointers.push_back(bytes.c_str());
  return filters;
}

class EventWorker {
 public:
  EventWorker(Context& ctx, const NodeHandle& handle, const Filters& filters, int limit)
      : ctx_(ctx), handle_(handle), filters_(filters), limit_(limit) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void request_stop() { stop_ = true; }
  bool finished() const { return finished_; }
  void join() { thread_.join(); }
  int delivered() const { return delivered_; }
  // RC_SUCCESS when it ended after --count events, else the code that ended it.
  int final_rc() const { return final_rc_; }
  bool stop_requested() const { return stop_; }

 private:
  void run() {
    Bytes buffer(handle_.buffer_bytes(), 0);
    auto count = static_cast<std::int16_t>(filters_.pointers.size());
    const char* const* filters = filters_.pointers.empty() ? nullptr : filters_.pointers.data();
    while (!stop_) {
      std::ranges::fill(buffer, 0);
      int rc = RegisterForEvents(handle_.handle(), buffer.data(), count, filters);
      auto when = WallClock::now();
      ctx_.out.note(kVerboseSteps,
                    "RegisterForEvents " + handle_.name() + ": " + SplinkReturnCodeName(rc));
      if (rc == RC_SUCCESS) {
        report_event(when, buffer);
        if (limit_ > 0 && delivered_ >= limit_) break;
      } else if (rc == RC_INVALID_BUFFER) {
        report_lost(when);  // the library took the event; wait for the next one
      } else {
        final_rc_ = rc;
        break;
      }
    }
    finished_ = true;
    ctx_.wakeup.notify();
  }

  void report_event(WallClock::time_point when, std::span<const std::uint8_t> buffer) {
    int seq = ++delivered_;
    MessageView message = *decode_message(buffer);
    nlohmann::json object = {{"kind", "event"}, {"time", iso_time(when)}, {"seq", seq}};
    object.update(rc_json(RC_SUCCESS));
    object["reset"] = is_reset_event(message);
    std::string text = iso_time(when) + "  event " + std::to_string(seq) + "  ";
    if (auto code = reset_code(message)) {
      object["reset_code"] = *code;
      char mark[48];
      std::snprintf(mark, sizeof mark, "RESET EVENT code 0x%02x  ", *code);
      text += mark;
    }
    object["message"] = message_json(message);
    text += header_text(message) + "  command " + to_hex(message.command) + "  data " +
            to_hex(message.data);
    ctx_.out.dump("event " + std::to_string(seq) + " from " + handle_.name(), message.whole);
    ctx_.out.result(text, object);
  }

  void report_lost(WallClock::time_point when) {
    nlohmann::json object = {{"kind", "lost"}, {"time", iso_time(when)}};
    object.update(rc_json(RC_INVALID_BUFFER));
    ctx_.out.result(iso_time(when) + "  RC_INVALID_BUFFER: an event too long for the " +
                        std::to_string(handle_.buffer_bytes()) + "-byte buffer was dropped",
                    object);
  }

  Context& ctx_;
  const NodeHandle& handle_;
  const Filters& filters_;
  const int limit_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> delivered_{0};
  std::atomic<int> final_rc_{RC_SUCCESS};
  std::thread thread_;
};

enum class End { kCount, kWorkerFailed, kSignal, kTimeout };

End wait_for_end(Context& ctx, const EventWorker& worker, double timeout_s) {
  // No --timeout: ten years is forever here and keeps the deadline arithmetic finite.
  auto limit = timeout_s > 0 ? std::chrono::duration<double>(timeout_s)
                             : std::chrono::duration<double>(std::chrono::hours(24 * 3650));
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  ctx.wakeup.wait_until(deadline, [&] { return worker.finished() || ctx.interrupts.requested(); });
  if (worker.finished()) return worker.final_rc() == RC_SUCCESS ? End::kCount : End::kWorkerFailed;
  return ctx.interrupts.requested() ? End::kSignal : End::kTimeout;
}

const char* end_name(End end) {
  switch (end) {
    case End::kCount:
      return "count";
    case End::kWorkerFailed:
      return "error";
    case End::kSignal:
      return "signal";
    case End::kTimeout:
      return "timeout";
  }
  return "?";
}

struct Summary {
  End end;
  int events = 0;
  int register_rc = RC_SUCCESS;
  int deregister_rc = -1;  // -1: not called
  int close_rc = -1;
  bool abandoned = false;  // the wait could not be ended
};

nlohmann::json optional_rc(int rc) { return rc < 0 ? nlohmann::json() : rc_json(rc); }

void report_end(Context& ctx, const Summary& s) {
  std::string how;
  switch (s.end) {
    case End::kCount:
      how = "--count reached";
      break;
    case End::kWorkerFailed:
      how = std::string("RegisterForEvents returned ") + SplinkReturnCodeName(s.register_rc);
      if (s.register_rc == RC_DEREGISTERED) how += " (withdrawn by another caller)";
      break;
    case End::kSignal:
      how = "stopped by " + ctx.interrupts.signal_name();
      break;
    case End::kTimeout:
      how = "--timeout reached";
      break;
  }
  if (s.abandoned) how += "; the event wait could not be withdrawn";
  std::string text = "end: " + how + " after " + std::to_string(s.events) +
                     " event(s); RegisterForEvents " + SplinkReturnCodeName(s.register_rc);
  if (s.deregister_rc >= 0)
    text += std::string("; DeregisterForEvents ") + SplinkReturnCodeName(s.deregister_rc);
  if (s.close_rc >= 0) text += std::string("; CloseSPDriver ") + SplinkReturnCodeName(s.close_rc);
  nlohmann::json object = {{"kind", "end"},
                           {"reason", end_name(s.end)},
                           {"events", s.events},
                           {"register", rc_json(s.register_rc)},
                           {"deregister", optional_rc(s.deregister_rc)},
                           {"close", optional_rc(s.close_rc)},
                           {"abandoned", s.abandoned}};
  if (s.end == End::kSignal) object["signal"] = ctx.interrupts.signal_name();
  ctx.out.result(text, object);
}

ExitCode exit_code(const Summary& s) {
  // RC_DEREGISTERED is the expected end of a wait that splinkctl withdrew.
  bool withdrawn_here = s.end == End::kSignal || s.end == End::kTimeout;
  bool wait_failed =
      s.register_rc != RC_SUCCESS && !(s.register_rc == RC_DEREGISTERED && withdrawn_here);
  bool failed = wait_failed || s.abandoned ||
                (s.deregister_rc != RC_SUCCESS && s.deregister_rc != RC_NOT_REGISTERED &&
                 s.deregister_rc >= 0) ||
                s.close_rc != RC_SUCCESS;
  return failed ? kExitLibraryError : kExitOk;
}

// After the worker has ended, the handle may still be registered (after
// --count, an error, or a withdrawal that raced with the start of a new
// call). The registration words outlive the handle, so they are cleared
// before the close; RC_NOT_REGISTERED here means there was nothing left.
int clear_registration(Context& ctx, const NodeHandle& handle) {
  int rc = DeregisterForEvents(handle.handle());
  ctx.out.note(kVerboseSteps,
               "DeregisterForEvents " + handle.name() + " (clean-up): " + SplinkReturnCodeName(rc));
  return rc;
}

}  // namespace

int run_events(Context& ctx, const EventsOptions& options) {
  Filters filters = parse_filters(options.filters);
  if (!filters.error.empty()) {
    ctx.out.warn(filters.error);
    return kExitUsage;
  }
  NodeHandle handle(ctx);
  if (handle.open(options.node, options.buffer_kb) != RC_SUCCESS) return kExitLibraryError;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return handle.close() == RC_SUCCESS ? kExitInterrupted : kExitLibraryError;
  }

  EventWorker worker(ctx, handle, filters, options.count);
  worker.start();
  Summary summary{wait_for_end(ctx, worker, options.timeout_s)};
  if (!worker.finished()) {
    Withdrawal withdrawal = withdraw(
        ctx, "DeregisterForEvents " + handle.name(),
        [&] { return DeregisterForEvents(handle.handle()); }, [&] { return worker.finished(); });
    summary.deregister_rc = withdrawal.rc;
    summary.abandoned = !withdrawal.worker_ended;
  }
  summary.events = worker.delivered();
  summary.register_rc = worker.final_rc();
  if (summary.abandoned) {
    // The worker still uses the handle and this frame: close what can be
    // closed and end the process without unwinding under it.
    summary.close_rc = handle.close();
    report_end(ctx, summary);
    std::fflush(nullptr);
    std::_Exit(kExitLibraryError);
  }
  worker.join();
  int cleanup_rc = clear_registration(ctx, handle);
  if (summary.deregister_rc != RC_SUCCESS) summary.deregister_rc = cleanup_rc;
  summary.close_rc = handle.close();
  report_end(ctx, summary);
  return exit_code(summary);
}

}  // namespace splinkctl
