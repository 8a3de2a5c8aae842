#include "notifier.h"

#include <cstdint>
#include <cstdlib>

#include "output.h"

#ifdef SPLINK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace splinkctl {

ServiceNotifier::ServiceNotifier(Output& out) : out_(out) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
#ifndef SPLINK_HAVE_LIBSYSTEMD
  if (active_) {
    out_.warn(
        "NOTIFY_SOCKET is set, but this splinkctl was built without libsystemd: the service "
        "manager gets no READY=1 or WATCHDOG=1 from it");
  }
#endif
}

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
#ifdef SPLINK_HAVE_LIBSYSTEMD
  if (sd_notify(0, message.c_str()) < 0) out_.note(kVerboseSteps, "sd_notify failed: " + message);
#endif
  out_.note(kVerboseDumps, "notified the service manager: " + message);
}

std::chrono::microseconds ServiceNotifier::watchdog_interval() const {
#ifdef SPLINK_HAVE_LIBSYSTEMD
  std::uint64_t usec = 0;
  if (active_ && sd_watchdog_enabled(0, &usec) > 0) {
    return std::chrono::microseconds(static_cast<std::int64_t>(usec));
  }
#endif
  return std::chrono::microseconds::zero();
}

}  // namespace splinkctl
