// Telling a service manager how a long-running command is doing, through
// systemd's notify protocol (libsystemd's sd_notify, when splinkctl is built
// with it). Without NOTIFY_SOCKET in the environment every call does nothing.
#ifndef SPLINKCTL_SERVICE_NOTIFY_H
#define SPLINKCTL_SERVICE_NOTIFY_H

#include <string>

namespace splinkctl {

class Output;

class ServiceNotifier {
 public:
  explicit ServiceNotifier(Output& out);

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool active() const { return active_; }
  // READY=1 with a STATUS= line: the service is up.
  void ready(const std::string& status);
  // WATCHDOG=1: the service is still doing its work.
  void watchdog();
  // A STATUS= line alone: what the service is doing.
  void status(const std::string& status);
  // STOPPING=1 with a STATUS= line.
  void stopping(const std::string& status);

  static bool built_with_systemd();

 private:
  void send(const std::string& message);

  Output& out_;
  bool active_ = false;
};

}  // namespace splinkctl

#endif
