#include "heartbeat_notify.h"

namespace splinkctl {

HeartbeatNotify::HeartbeatNotify(Output& out, int handle, int node,
                                 std::function<bool()> loop_running)
    : notifier_(out) {
  if (!notifier_.active()) return;
  std::string status =
      "heartbeat running on node " + std::to_string(node) + ", handle " + std::to_string(handle);
  watcher_ =
      std::make_unique<BeatWatcher>(handle, std::move(loop_running), [this, status](int count) {
        if (count == 1) notifier_.ready(status);
        notifier_.watchdog();
      });
  watcher_->start();
}

HeartbeatNotify::~HeartbeatNotify() {
  if (watcher_) watcher_->stop();
}

void HeartbeatNotify::stopping(const std::string& why) {
  if (watcher_) watcher_->stop();
  notifier_.stopping("heartbeat " + why);
}

}  // namespace splinkctl
