// Work to do later (delayed answers, reset clears, event streams), run from
// the main loop: poll() sleeps no longer than the next deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>

namespace sprelay {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  void after(std::chrono::milliseconds delay, Task task);
  // Milliseconds until the next task is due (0 if one is due now), -1 if none.
  int poll_timeout_ms() const;
  // Runs every task that is due, in deadline order; tasks may schedule more.
  void run_due();

 private:
  std::multimap<Clock::time_point, Task> tasks_;
};

}  // namespace sprelay
