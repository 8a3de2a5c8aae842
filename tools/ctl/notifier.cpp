/*
 * Compares a descriptor with the journal's stream and passes state messages to the service
 * manager. The constructor reads NOTIFY_SOCKET once into active_; while that is false, send()
 * returns at once and watchdog_interval() gives zero.
 */
#include "notifier.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "output.h"

#ifdef SPLINK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace splinkctl {

bool is_the_journal_stream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0, inode = 0;
  char extra = 0;
  // Exactly two conversions must succeed: "8:1234" gives 2, while "8:1234x" also fills extra,
  // gives 3 and is refused.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &extra) != 2)
    return false;
  struct stat out {};
  return fstat(fd, &out) == 0 && static_cast<std::uintmax_t>(out.st_dev) == device &&
         static_cast<std::uintmax_t>(out.st_ino) == inode;
}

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
  // The 0 leaves NOTIFY_SOCKET in the environment for later calls; a failure is noted, never
  // returned to the caller.
  if (sd_notify(0, message.c_str()) < 0) out_.note(kVerboseSteps, "sd_notify failed: " + message);
#endif
  out_.note(kVerboseDumps, "notified the service manager: " + message);
}

std::chrono::microseconds ServiceNotifier::watchdog_interval() const {
#ifdef SPLINK_HAVE_LIBSYSTEMD
  std::uint64_t usec = 0;
  // An error (negative) is treated like no watchdog (0): both fall through to zero.
  if (active_ && sd_watchdog_enabled(0, &usec) > 0) {
    return std::chrono::microseconds(static_cast<std::int64_t>(usec));
  }
#endif
  return std::chrono::microseconds::zero();
}

}  // namespace splinkctl
