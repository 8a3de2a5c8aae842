/*
 * Passes the state of a long-running command on to the service manager. The constructor decides
 * once, from the environment, whether there is anyone to tell; each notification then formats its
 * assignments and hands them to one common send step, which returns early when inactive. A failed
 * notification is only noted and does not reach the caller.
 */
#include "service_notify.h"

#include <cstdlib>

#include "output.h"

#ifdef SPLINK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace splinkctl {

ServiceNotifier::ServiceNotifier(Output& out) : out_(out) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (active_ && !built_with_systemd()) {
    out_.warn(
        "NOTIFY_SOCKET is set, but this splinkctl was built without libsystemd: the service "
        "manager gets no READY=1 or WATCHDOG=1 from it");
  }
}

bool ServiceNotifier::built_with_systemd() {
#ifdef SPLINK_HAVE_LIBSYSTEMD
  return true;
#else
  return false;
#endif
}

void ServiceNotifier::ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void ServiceNotifier::watchdog() { send("WATCHDOG=1"); }

void ServiceNotifier::status(const std::string& status) { send("STATUS=" + status); }

void ServiceNotifier::stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + status); }

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
#ifdef SPLINK_HAVE_LIBSYSTEMD
  // The 0 leaves NOTIFY_SOCKET in the environment, so later calls still find the socket.
  int rc = sd_notify(0, message.c_str());
  if (rc < 0) out_.note(kVerboseSteps, "sd_notify failed: " + message);
#endif
  out_.note(kVerboseDumps, "notified the service manager: " + message);
}

}  // namespace splinkctl
