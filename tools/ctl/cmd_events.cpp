// `events`: Node::next_event back to back on a worker thread, each event
// printed as it arrives; the main thread stops the worker on Ctrl-C, after
// --timeout or once --count events came.
//
// The event words of a handle outlive it: a withdrawal left pending is found
// by the next process that gets the same handle number, whose first wait
// would then return RC_DEREGISTERED at once. The C++ layer's stop withdraws
// the wait in progress (again, while the call has not armed yet) and
// consumes a withdrawal that the call did not report, so nothing is left
// pending once the worker has ended.
#include <cstdio>
#include <cstdlib>
#include <splink.hpp>

#include "call_guard.h"
#include "commands.h"
#include "event_syslog.h"
#include "event_worker.h"
#include "format.h"
#include "node_report.h"
#include "stop_wait.h"

namespace splinkctl {
namespace {

enum class End { kCount, kWorkerFailed, kSignal, kTimeout };

End wait_for_end(Context& ctx, const EventWorker& worker, double timeout_s) {
  // No --timeout: ten years is forever here and keeps the deadline arithmetic finite.
  auto limit = timeout_s > 0 ? std::chrono::duration<double>(timeout_s)
                             : std::chrono::duration<double>(std::chrono::hours(24 * 3650));
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  ctx.wakeup.wait_until(deadline, [&] {
    return worker.failed() || worker.count_reached() || ctx.interrupts.requested();
  });
  if (worker.failed()) return End::kWorkerFailed;
  if (worker.count_reached()) return End::kCount;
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
  int register_rc = -1;    // the code of the last RegisterForEvents
  bool abandoned = false;  // the wait could not be ended
  int close_rc = -1;
};

Json optional_rc(int rc) { return rc < 0 ? Json() : rc_json(rc); }

std::string how_it_ended(Context& ctx, const Summary& s) {
  switch (s.end) {
    case End::kCount:
      return "--count reached";
    case End::kSignal:
      return "stopped by " + ctx.interrupts.signal_name();
    case End::kTimeout:
      return "--timeout reached";
    case End::kWorkerFailed:
      break;
  }
  std::string how =
      std::string("RegisterForEvents returned ") + SplinkReturnCodeName(s.register_rc);
  if (s.register_rc == RC_DEREGISTERED) how += " (withdrawn by another caller)";
  return how;
}

void report_end(Context& ctx, const Summary& s) {
  std::string text =
      "end: " + how_it_ended(ctx, s) + " after " + std::to_string(s.events) + " event(s)";
  if (s.abandoned) text += "; the event wait could not be withdrawn";
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add("RegisterForEvents", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = {{"kind", "end"},
                 {"reason", end_name(s.end)},
                 {"events", s.events},
                 {"register", optional_rc(s.register_rc)},
                 {"close", optional_rc(s.close_rc)},
                 {"clean", !s.abandoned},
                 {"abandoned", s.abandoned}};
  if (s.end == End::kSignal) object["signal"] = ctx.interrupts.signal_name();
  ctx.out.result(text, object);
}

ExitCode exit_code(const Summary& s) {
  bool failed = s.end == End::kWorkerFailed || s.abandoned || s.close_rc != RC_SUCCESS;
  return failed ? kExitLibraryError : kExitOk;
}

}  // namespace

int run_events(Context& ctx, const EventsOptions& options) {
  Filters filters = parse_filters(options.filters);
  if (!filters.error.empty()) {
    ctx.out.error(filters.error);
    return kExitUsage;
  }
  ExitCode open_failure = kExitLibraryError;
  std::optional<splink::Node> node = open_node(ctx, options.node, options.buffer_kb, &open_failure);
  if (!node) return open_failure;
  if (auto refused = CallGuard(ctx, Call::kEvents, options.node).refusal()) return *refused;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return close_node(ctx, *node) == RC_SUCCESS ? kExitInterrupted : kExitLibraryError;
  }

  std::optional<EventLogger> logger;
  if (options.syslog) {
    logger.emplace(ctx.out.verbosity() >= kVerboseSteps, node->handle(), node->node());
  }
  EventWorker worker(ctx, *node, filters, options.count);
  if (logger) worker.log_to(&*logger);
  worker.start();
  Summary summary{wait_for_end(ctx, worker, options.timeout_s)};
  ctx.out.note(kVerboseSteps, "stopping the event wait on " + node_name(*node) +
                                  " (DeregisterForEvents until the call has returned)");
  worker.stop();
  summary.abandoned = !wait_for_worker(ctx, "the event wait", [&] { return worker.finished(); });
  summary.events = worker.delivered();
  summary.register_rc = worker.failed() ? worker.failure_rc() : worker.last_rc();
  if (summary.abandoned) {
    // The worker is still inside the library on this Node: give the handle
    // back through the C call (the wait can then never be withdrawn) and end
    // the process without unwinding under it.
    summary.close_rc = CloseSPDriver(node->handle());
    report_end(ctx, summary);
    worker.abandon();
    std::fflush(nullptr);
    std::_Exit(kExitLibraryError);
  }
  worker.join();
  summary.close_rc = close_node(ctx, *node);
  report_end(ctx, summary);
  return exit_code(summary);
}

}  // namespace splinkctl
