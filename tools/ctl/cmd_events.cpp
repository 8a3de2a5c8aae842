// `events`: RegisterForEvents back to back on a worker thread, each event
// printed as it arrives; the main thread ends the wait with
// DeregisterForEvents on Ctrl-C, after --timeout or once --count events came.
//
// The event words of a handle outlive it: a registration left behind is
// found by the next process that gets the same handle number. Only a
// withdrawal that meets a call in its wait leaves the handle unregistered; a
// withdrawal between two calls leaves it withdrawn, and the next user's first
// wait would return RC_DEREGISTERED at once. So the worker keeps a call
// waiting until the main thread withdraws it, and the main thread checks
// afterwards that nothing is left registered.
#include <splink.h>

#include "commands.h"
#include "event_syslog.h"
#include "event_worker.h"
#include "format.h"
#include "node_handle.h"
#include "withdraw.h"

namespace splinkctl {
namespace {

// A call that has run this long is past its arming and in its wait (arming
// takes well under a millisecond once the relay service is ready).
constexpr auto kSettledCall = std::chrono::milliseconds(300);
constexpr auto kSettleLimit = std::chrono::seconds(2);
constexpr int kCleanUpRounds = 3;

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

// Lets the worker get a call into its wait, so that the withdrawal meets it
// there. Gives up after a while (for example while events keep coming).
void settle_call(Context& ctx, EventWorker& worker) {
  worker.set_calling(true);
  auto give_up = SteadyClock::now() + kSettleLimit;
  while (SteadyClock::now() < give_up && !worker.failed() && worker.call_age() < kSettledCall) {
    ctx.wakeup.wait_until(SteadyClock::now() + std::chrono::milliseconds(50),
                          [&] { return worker.failed(); });
  }
  worker.set_calling(false);  // the call in progress is the last one
}

struct Ending {
  int deregister_rc = -1;  // -1: not called
  bool clean = false;      // nothing left registered
  bool abandoned = false;  // a wait could not be ended
};

int deregister(Context& ctx, const NodeHandle& handle, const char* why) {
  int rc = DeregisterForEvents(handle.handle());
  ctx.out.note(kVerboseSteps, "DeregisterForEvents " + handle.name() + " (" + why +
                                  "): " + SplinkReturnCodeName(rc));
  return rc;
}

// Withdraws the registration and makes sure it is gone: RC_NOT_REGISTERED
// from a second deregistration shows that the handle is clean.
Ending end_registration(Context& ctx, const NodeHandle& handle, EventWorker& worker) {
  Ending ending{};
  for (int round = 1; round <= kCleanUpRounds; ++round) {
    if (!worker.failed()) settle_call(ctx, worker);
    Withdrawal withdrawal = withdraw(
        ctx, "DeregisterForEvents " + handle.name(),
        [&] { return DeregisterForEvents(handle.handle()); }, [&] { return !worker.in_call(); });
    if (withdrawal.rc >= 0) ending.deregister_rc = withdrawal.rc;
    if (!withdrawal.worker_ended) {
      ending.abandoned = true;
      return ending;
    }
    int check = deregister(ctx, handle, "check");
    if (ending.deregister_rc < 0) ending.deregister_rc = check;
    if (check == RC_NOT_REGISTERED) {
      ending.clean = true;
      return ending;
    }
    if (check != RC_SUCCESS || worker.failed()) {
      ending.deregister_rc = check;
      return ending;
    }
    // The last call ended before the withdrawal reached it; go round again.
  }
  ctx.out.warn("handle " + std::to_string(handle.handle()) +
               " is left withdrawn: its next user's first RegisterForEvents may return "
               "RC_DEREGISTERED");
  return ending;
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
  int register_rc = -1;  // the code of the last RegisterForEvents
  Ending ending{};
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
  if (s.ending.abandoned) text += "; the event wait could not be withdrawn";
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add("RegisterForEvents", s.register_rc);
  add("DeregisterForEvents", s.ending.deregister_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = {{"kind", "end"},
                 {"reason", end_name(s.end)},
                 {"events", s.events},
                 {"register", optional_rc(s.register_rc)},
                 {"deregister", optional_rc(s.ending.deregister_rc)},
                 {"close", optional_rc(s.close_rc)},
                 {"clean", s.ending.clean},
                 {"abandoned", s.ending.abandoned}};
  if (s.end == End::kSignal) object["signal"] = ctx.interrupts.signal_name();
  ctx.out.result(text, object);
}

ExitCode exit_code(const Summary& s) {
  bool deregister_failed = s.ending.deregister_rc >= 0 && s.ending.deregister_rc != RC_SUCCESS &&
                           s.ending.deregister_rc != RC_NOT_REGISTERED;
  bool failed = s.end == End::kWorkerFailed || s.ending.abandoned || deregister_failed ||
                s.close_rc != RC_SUCCESS;
  return failed ? kExitLibraryError : kExitOk;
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

  std::optional<EventLogger> logger;
  if (options.syslog) {
    logger.emplace(ctx.out.verbosity() >= kVerboseSteps, handle.handle(), handle.node());
  }
  EventWorker worker(ctx, handle, filters, options.count);
  if (logger) worker.log_to(&*logger);
  worker.start();
  worker.set_calling(true);
  Summary summary{wait_for_end(ctx, worker, options.timeout_s)};
  worker.stop_printing();
  summary.ending = end_registration(ctx, handle, worker);
  summary.events = worker.delivered();
  summary.register_rc = worker.failed() ? worker.failure_rc() : worker.last_rc();
  if (!summary.ending.abandoned) worker.finish();
  summary.close_rc = handle.close();
  report_end(ctx, summary);
  if (summary.ending.abandoned) {
    // The worker is still inside the library with this frame's objects: end
    // the process without unwinding under it.
    worker.abandon();
    std::fflush(nullptr);
    std::_Exit(kExitLibraryError);
  }
  return exit_code(summary);
}

}  // namespace splinkctl
