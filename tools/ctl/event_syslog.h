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

#include "probe.h"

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

// Whether the ring slot just before `read_index` holds a message whose header
// claims more than a slot holds: what RegisterForEvents refuses with
// RC_SYSTEM_ERROR, taking the event. `read_index_before` is the handle's
// read position before the call (-1: not registered yet).
bool took_malformed_event(const NodeBlock& block, std::int32_t read_index_before,
                          std::int32_t read_index_after);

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

// The log of one handle's watch: notes the read position before each call,
// so that an RC_SYSTEM_ERROR can be told apart in the log: a malformed event
// the call took (LOG_WARNING) or an unusable segment, node or lock
// (LOG_ERR). Whether the watch goes on is the event worker's decision.
class EventLogger {
 public:
  EventLogger(bool echo, int handle, int node);
  void before_call();
  // Logs what the call returned; true when it was a malformed event taken.
  bool after_call(int rc, std::span<const std::uint8_t> buffer);

 private:
  EventSyslog log_;
  probe::SegmentView view_;
  const int handle_;
  const int node_;
  std::int32_t read_index_before_ = -1;
};

}  // namespace splinkctl

#endif
