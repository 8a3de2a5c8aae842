#include "withdraw.h"

#include <splink.h>

namespace splinkctl {
namespace {
constexpr int kMaxAttempts = 5;
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kPatienceNote = std::chrono::seconds(10);
}  // namespace

Withdrawal withdraw(Context& ctx, const std::string& call_name,
                    const std::function<int()>& deregister,
                    const std::function<bool()>& worker_finished) {
  Withdrawal result;
  for (int attempt = 1; attempt <= kMaxAttempts && !worker_finished(); ++attempt) {
    result.rc = deregister();
    ctx.out.note(kVerboseSteps, call_name + " (attempt " + std::to_string(attempt) +
                                    "): " + SplinkReturnCodeName(result.rc));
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
