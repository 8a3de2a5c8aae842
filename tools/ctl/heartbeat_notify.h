// The heartbeat as a Type=notify service: READY=1 after the first good beat,
// WATCHDOG=1 after each good one, STOPPING=1 at the end. Does nothing unless
// a service manager listens (NOTIFY_SOCKET). cmd_heartbeat creates one
// after starting the loop and calls stopping() when it ends it.
#ifndef SPLINKCTL_HEARTBEAT_NOTIFY_H
#define SPLINKCTL_HEARTBEAT_NOTIFY_H

#include <functional>
#include <memory>
#include <string>

#include "beat_watch.h"
#include "service_notify.h"

namespace splinkctl {

class HeartbeatNotify {
 public:
  // `loop_running`: whether RegisterForReverseHB has not returned yet.
  HeartbeatNotify(Output& out, int handle, int node, std::function<bool()> loop_running);
  ~HeartbeatNotify();
  HeartbeatNotify(const HeartbeatNotify&) = delete;
  HeartbeatNotify& operator=(const HeartbeatNotify&) = delete;

  void stopping(const std::string& why);

 private:
  ServiceNotifier notifier_;
  std::unique_ptr<BeatWatcher> watcher_;
};

}  // namespace splinkctl

#endif
