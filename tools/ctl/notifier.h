// systemd's notify protocol for the heartbeat service (sd_notify and
// sd_watchdog_enabled, when built with libsystemd); sends nothing without
// NOTIFY_SOCKET.
#ifndef SPLINKCTL_NOTIFIER_H
#define SPLINKCTL_NOTIFIER_H

#include <chrono>
#include <string>

namespace splinkctl {

class Output;

// Whether descriptor `fd` (the results' standard output) is the service
// manager's journal stream: systemd sets JOURNAL_STREAM to the device and
// inode ("DEV:INO") of the stream it connected, so a program that also logs
// through syslog can tell that a line there would reach the journal twice.
bool is_the_journal_stream(int fd);

class ServiceNotifier {
 public:
  explicit ServiceNotifier(Output& out);
  // "READY=1\nSTATUS=...", "WATCHDOG=1", ...
  void send(const std::string& message);
  // The service manager's watchdog interval for this process (WATCHDOG_USEC,
  // WATCHDOG_PID); zero when it keeps no watchdog on it.
  std::chrono::microseconds watchdog_interval() const;

 private:
  Output& out_;
  bool active_ = false;
};

}  // namespace splinkctl

#endif
