// The one source of truth for the heartbeat's beats. The BeatWatcher
// confirms each good beat from the segment; from that one place come the
// "alive" lines (through `on_beat`) and, as a Type=notify service, READY=1
// after the first and WATCHDOG=1 after each. Between beats the main thread
// ticks it: WATCHDOG=1 once a tick while the beat in progress is within the
// library's bounds (WatchdogPolicy), with a line saying that no beat came;
// STOPPING=1 once the heartbeat stops, after which nothing more is said.
// Without NOTIFY_SOCKET only the lines are printed.
#ifndef SPLINKCTL_HEARTBEAT_NOTIFY_H
#define SPLINKCTL_HEARTBEAT_NOTIFY_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "beat_watch.h"
#include "service_notify.h"
#include "watchdog_policy.h"

namespace splinkctl {

class HeartbeatNotify {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the count of confirmed beats so far, on the watcher's thread.
  using OnBeat = std::function<void(int count)>;
  // Called with the line to print while no beat is confirmed.
  using OnWaiting = std::function<void(const std::string& line)>;

  // `loop_running`: whether RegisterForReverseHB has not returned yet;
  // `start`: when the loop was started.
  HeartbeatNotify(Output& out, int handle, int node, std::function<bool()> loop_running,
                  Clock::time_point start, OnBeat on_beat, OnWaiting on_waiting);
  ~HeartbeatNotify();
  HeartbeatNotify(const HeartbeatNotify&) = delete;
  HeartbeatNotify& operator=(const HeartbeatNotify&) = delete;

  // The main thread's tick, once a look found the relay service still there.
  void tick(Clock::time_point now);
  // When the next tick is due.
  Clock::time_point next_tick() const;
  // From here on no more lines or pings; STOPPING=1 with `why`.
  void stopping(const std::string& why);
  // WATCHDOG=1 at most once a tick, also after stopping(): for a process
  // that leaves but must first wait, within the library's bounds, for a
  // call of its own to give the lock file back. Killed by the watchdog
  // there, it would leave that lock behind.
  void keep_alive(Clock::time_point now);

 private:
  void good_beat(int count);

  ServiceNotifier notifier_;
  const std::string status_;
  OnBeat on_beat_;
  OnWaiting on_waiting_;
  mutable std::mutex mutex_;  // the watcher's thread and the main thread
  WatchdogPolicy policy_;
  bool stopped_ = false;
  Clock::time_point last_keep_alive_{};
  std::unique_ptr<BeatWatcher> watcher_;
};

}  // namespace splinkctl

#endif
