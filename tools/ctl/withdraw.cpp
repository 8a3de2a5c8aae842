#include "withdraw.h"

#include <splink.h>

namespace splinkctl {
namespace {
constexpr int kMaxAttempts = 5;
// A failing deregistration can itself wait 45 s or more for the relay
// service; past this budget no further attempt is made.
constexpr auto kRetryBudget = std::chrono::seconds(100);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kPatienceNote = std::chrono::seconds(10);

// Finding nothing registered is the usual race with a call still on its way
// into the wait; any other failure is worth telling at once.
bool usual_outcome(int rc) {
  return rc == RC_SUCCESS || rc == RC_NOT_REGISTERED || rc == RC_HB_NOT_REGISTERED;
}
}  // namespace

Withdrawal withdraw(Context& ctx, const std::string& call_name,
                    const std::function<int()>& deregister,
                    const std::function<bool()>& worker_finished) {
  Withdrawal result;
  auto give_up = SteadyClock::now() + kRetryBudget;
  for (int attempt = 1; attempt <= kMaxAttempts && !worker_finished(); ++attempt) {
    if (attempt > 1 && SteadyClock::now() >= give_up) break;
    result.rc = deregister();
    std::string outcome = call_name + " (attempt " + std::to_string(attempt) +
                          "): " + SplinkReturnCodeName(result.rc);
    if (usual_outcome(result.rc)) {
      ctx.out.note(kVerboseSteps, outcome);
    } else {
      ctx.out.warn(outcome);
    }
    if (result.rc == RC_SUCCESS) {
      while (!ctx.wakeup.wait_until(SteadyClock::now() + kPatienceNote, worker_finished)) {
        ctx.out.warn("still waiting for the blocked library call to return after " + call_name);
      }
      break;
    }
    ctx.wakeup.wait_until(SteadyClock::now() + kRetryPause, worker_finished);
  }
  result.worker_ended = worker_finished();
  return result;
}

}  // namespace splinkctl
