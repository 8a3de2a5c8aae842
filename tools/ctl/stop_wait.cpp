#include "stop_wait.h"

namespace splinkctl {
namespace {
constexpr auto kPatience = std::chrono::seconds(100);
constexpr auto kPatienceNote = std::chrono::seconds(10);
}  // namespace

bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished) {
  auto give_up = SteadyClock::now() + kPatience;
  while (!ctx.wakeup.wait_until(std::min(give_up, SteadyClock::now() + kPatienceNote), finished)) {
    if (SteadyClock::now() >= give_up) return false;
    ctx.out.warn("still waiting for " + what + " to return after its withdrawal");
  }
  return true;
}

}  // namespace splinkctl
