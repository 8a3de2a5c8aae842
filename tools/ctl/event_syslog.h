// `events --syslog`: every event to the system log, one line each, for a
// service that logs a node's events for as long as the server runs.
// Facility daemon; a reset event at LOG_WARNING, other events at LOG_INFO;
// an event that could not be delivered (malformed, or too long for the
// buffer) is logged as such at LOG_WARNING and the watch goes on.
#ifndef SPLINKCTL_EVENT_SYSLOG_H
#define SPLINKCTL_EVENT_SYSLOG_H

#include <cstdint>
#include <span>
#include <string>

namespace splinkctl {

struct LogLine {
  int priority = 0;  // LOG_INFO or LOG_WARNING
  std::string text;
};

// "node 0 event type 0x05 command 0a0b data 0c", "node 1 RESET event code
// 0x07 type 0x05 command 050210 data 07": hex runs without separators.
LogLine event_log_line(int node, std::span<const std::uint8_t> event);
// An event the library took but could not deliver (its return code).
LogLine lost_event_log_line(int node, int rc);

class EventSyslog {
 public:
  // Opens the log as "splinkctl" with the pid, facility daemon; `echo`
  // copies each line to standard error too.
  explicit EventSyslog(bool echo);
  ~EventSyslog();
  EventSyslog(const EventSyslog&) = delete;
  EventSyslog& operator=(const EventSyslog&) = delete;

  void log(const LogLine& line);
};

}  // namespace splinkctl

#endif
