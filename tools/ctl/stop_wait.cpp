/*
 * Puts an upper limit on how long a stopping process waits for a worker inside a blocking library
 * call. One wait ends when the worker is finished, the other when this process no longer holds the
 * lock file, and both report whether that happened. If the worker cannot be ended, the process can
 * exit at once without unwinding.
 */
#include "stop_wait.h"

#include <cstdio>
#include <cstdlib>

#include "common/service_timeouts.h"
#include "service_watch.h"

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
  // Sleeps to the next note or the final limit, whichever is nearer: notes come after about 10, 20
  // and so on to 90 seconds, and false at 100.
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
  // The lock is looked at before the stop test, so held_at_end is current even with `prompt` or
  // after a signal.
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

}  // namespace splinkctl
