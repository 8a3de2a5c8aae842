/*
 * Turns beats confirmed on the watcher's thread, and ticks from the main thread, into service
 * notifications and printed lines. good_beat() and tick() share policy_ and stopped_ under mutex_,
 * and both callbacks run with that mutex held, so they must not call back into this object.
 * stopping() ends both paths for good.
 */
#include "heartbeat_notify.h"

#include "common/service_timeouts.h"
#include "output.h"

namespace splinkctl {

HeartbeatNotify::HeartbeatNotify(Output& out, int handle, int node,
                                 std::function<bool()> loop_running, Clock::time_point start,
                                 OnBeat on_beat, OnWaiting on_waiting)
    : notifier_(out),
      status_("heartbeat running on node " + std::to_string(node) + ", handle " +
              std::to_string(handle)),
      on_beat_(std::move(on_beat)),
      on_waiting_(std::move(on_waiting)),
      policy_(start) {
  // Created last, once the members that good_beat() uses are ready, since beats may come as soon
  // as it starts.
  watcher_ = std::make_unique<BeatWatcher>(handle, std::move(loop_running),
                                           [this](int count) { good_beat(count); });
  watcher_->start();
}

HeartbeatNotify::~HeartbeatNotify() { watcher_->stop(); }

void HeartbeatNotify::good_beat(int count) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  policy_.on_beat(Clock::now());
  if (count == 1) notifier_.ready(status_);
  notifier_.watchdog();
  on_beat_(count);
}

void HeartbeatNotify::tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  WatchdogPolicy::Action action = policy_.on_tick(now);
  if (action.ping) notifier_.watchdog();
  if (action.journal.empty()) return;
  notifier_.status(action.journal);
  on_waiting_(action.journal);
}

HeartbeatNotify::Clock::time_point HeartbeatNotify::next_tick() const {
  std::lock_guard lock(mutex_);
  return policy_.next_tick();
}

void HeartbeatNotify::keep_alive(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - last_keep_alive_ < std::chrono::seconds(sptools::service::kWatchdogTickSeconds)) return;
  last_keep_alive_ = now;
  notifier_.watchdog();
}

void HeartbeatNotify::stopping(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so the stopping notice goes out once.
    if (stopped_) return;
    stopped_ = true;
  }
  // Outside the lock: a good_beat() waiting for mutex_ must be able to get it, see stopped_ and
  // return.
  watcher_->stop();
  notifier_.stopping("heartbeat " + why);
}

}  // namespace splinkctl
