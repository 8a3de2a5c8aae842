#include "scheduler.h"

namespace sprelay {

void Scheduler::after(std::chrono::milliseconds delay, Task task) {
  tasks_.emplace(Clock::now() + delay, std::move(task));
}

int Scheduler::poll_timeout_ms() const {
  if (tasks_.empty()) return -1;
  auto wait = tasks_.begin()->first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so poll never wakes just before the deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void Scheduler::run_due() {
  while (!tasks_.empty() && tasks_.begin()->first <= Clock::now()) {
    Task task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    task();
  }
}

}  // namespace sprelay
