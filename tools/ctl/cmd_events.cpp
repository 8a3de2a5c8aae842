// `events`: Node::next_event back to back on a worker thread, each event
// printed as it arrives; the main thread stops the worker on Ctrl-C, after
// --timeout or once --count events came, and looks at the relay service
// once per event look: a relay service that went away or restarted ends the
// watch with exit 5 (the library's wait would loop on the old segment for
// ever), so that a service manager restarts it.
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

#include "commands.h"
#include "diagnosis.h"
#include "format.h"
#include "metrics.h"
#include "node_report.h"
#include "protocol/budgets.h"
#include "service_watch.h"
#include "workers.h"

namespace splinkctl {
namespace {

constexpr auto kLookPause = std::chrono::seconds(splink::protocol::kEventLookPauseSeconds);

// Wakes at least once per event look to look at the relay service, and
// writes the metrics file (when there is one) after each change and at
// least every 15 s: this thread is never inside a library call.
Ending wait_for_end(Context& ctx, const EventWorker& worker, const ServiceWatch& watch,
                    double timeout_s, WatchMetrics* metrics) {
  auto deadline = deadline_after(SteadyClock::now(), timeout_s);
  auto woken = [&] {
    return worker.failed() || worker.count_reached() || ctx.interrupts.requested() ||
           ctx.out.failed() || (metrics && metrics->changed());
  };
  for (;;) {
    auto wake = std::min(deadline, SteadyClock::now() + kLookPause);
    if (metrics) wake = std::min(wake, metrics->next_write());
    ctx.wakeup.wait_until(wake, woken);
    if (metrics) metrics->write_if_due(SteadyClock::now());
    ServiceFinding service = watch.look();
    WatchState state{.count_reached = worker.count_reached(),
                     .signal = ctx.interrupts.requested(),
                     .service_lost = service.lost(),
                     .output_failed = ctx.out.failed(),
                     .worker_ended = worker.failed(),
                     .deadline_passed = SteadyClock::now() >= deadline};
    if (auto end = watch_end(state)) return {*end, service};
  }
}

using Summary = WatchSummary;

std::string how_it_ended(Context& ctx, const Summary& s) {
  switch (s.ending.end) {
    case WatchEnd::kCount:
      return "--count reached";
    case WatchEnd::kSignal:
      return "stopped by " + ctx.interrupts.signal_name();
    case WatchEnd::kDeadline:
      return "--timeout reached";
    case WatchEnd::kServiceLost:
      return "the relay service went away or restarted";
    case WatchEnd::kOutputFailed:
      return "its output could not be written";
    case WatchEnd::kWorkerEnded:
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
  text += service_lost_text(s.ending.service, s.lock_left, "nothing withdrawn");
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add("RegisterForEvents", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = end_json(s, false, how_it_ended(ctx, s), ctx.interrupts.signal_name());
  object["events"] = s.events;
  ctx.out.result(text, object);
}

sptools::ExitStatus exit_code(const Summary& s) {
  if (s.ending.service.lost()) return sptools::kExitServiceUnavailable;
  bool failed = s.ending.end == WatchEnd::kWorkerEnded || s.abandoned || s.close_rc != RC_SUCCESS;
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

void take_worker_results(Summary& s, const EventWorker& worker) {
  s.events = worker.delivered();
  s.register_rc = worker.failed() ? worker.failure_rc() : worker.last_rc();
}

// The segment the wait loops on is not served any more: withdrawing or
// closing would wait for a readiness that never comes. Leaves the wait
// running and ends the process once it holds no lock.
[[noreturn]] void leave_service_lost(Context& ctx, Summary& s, EventWorker& worker,
                                     WatchMetrics* metrics) {
  worker.mute();
  if (metrics) {
    metrics->restart_seen();
    metrics->write_now();
  }
  bool on_signal = s.ending.end == WatchEnd::kSignal;
  s.lock_left = release_lock_before_leaving(ctx, on_signal).held_at_end;
  take_worker_results(s, worker);
  report_end(ctx, s);
  leave_now(sptools::kExitServiceUnavailable);
}

}  // namespace

int run_events(Context& ctx, const EventsOptions& options) {
  Filters filters = parse_filters(options.filters);
  if (!filters.error.empty()) {
    ctx.out.error(filters.error);
    return sptools::kExitUsage;
  }
  // Before the open, so that the file is there (with the earlier run's
  // counts) while the open waits for a relay service that restarts.
  std::optional<WatchMetrics> metrics;
  if (!options.metrics.empty()) {
    metrics.emplace(ctx, options.metrics, WatchMetrics::Mode::kEvents, options.node);
    metrics->write_now();
  }
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  sptools::ExitStatus open_failure = sptools::kExitLibraryError;
  std::optional<splink::Node> node = open_node(ctx, options.node, options.buffer_kb, &open_failure);
  if (!node) return open_failure;
  if (auto refused = CallGuard(ctx, Call::kEvents, options.node).refusal()) return *refused;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return close_node(ctx, *node) == RC_SUCCESS ? sptools::kExitInterrupted
                                                : sptools::kExitLibraryError;
  }

  ServiceWatch watch(node->handle());
  std::optional<EventLogger> logger;
  if (options.syslog) {
    logger.emplace(ctx.out.verbosity() >= kVerboseSteps, node->handle(), node->node());
  }
  EventWorker worker(ctx, *node, filters, options.count);
  if (logger) worker.log_to(&*logger);
  worker.count_to(counted);
  auto start = SteadyClock::now();
  auto elapsed = [start] {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  worker.start();
  Summary summary{wait_for_end(ctx, worker, watch, options.timeout_s, counted)};
  if (summary.ending.service.lost()) leave_service_lost(ctx, summary, worker, counted);
  ctx.out.note(kVerboseSteps, "stopping the event wait on " + node_name(*node) +
                                  " (DeregisterForEvents until the call has returned)");
  worker.stop();
  summary.abandoned = !wait_for_worker(ctx, "the event wait", [&] { return worker.finished(); });
  take_worker_results(summary, worker);
  if (summary.abandoned) {
    // The worker is still inside the library on this Node: give the handle
    // back through the C call (the wait can then never be withdrawn) and end
    // the process without unwinding under it.
    summary.close_rc = CloseSPDriver(node->handle());
    summary.elapsed_s = elapsed();
    if (metrics) metrics->write_now();
    report_end(ctx, summary);
    worker.abandon();
    leave_now(sptools::kExitLibraryError);
  }
  worker.join();
  if (metrics) metrics->write_now();  // with what the stopped wait took last
  summary.close_rc = close_node(ctx, *node);
  summary.elapsed_s = elapsed();
  report_end(ctx, summary);
  return exit_code(summary);
}

}  // namespace splinkctl
