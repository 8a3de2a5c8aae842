// What `events` prints and logs for one delivered event, all from the one
// decoded splink::Event and in one call: the line on standard output, its
// JSON keys and the `--syslog` line; and the line for an event the library
// took but would not deliver.
#ifndef SPLINKCTL_EVENT_LINES_H
#define SPLINKCTL_EVENT_LINES_H

#include <splink.hpp>
#include <string>

#include "format.h"

namespace splinkctl {

// `events --syslog`'s lines: a reset event and one that could not be
// delivered (malformed, too long) at LOG_WARNING, other events at LOG_INFO.
struct LogLine {
  int priority = 0;
  std::string text;
};

struct EventLines {
  // "RESET EVENT code 0x07  Type 0x05  CommandLength 3 ...  command 05 02 10
  // data 07" (the time and the count go before it).
  std::string text;
  // The event's keys of its JSON line, in order: "reset", "reset_code" (of a
  // reset only) and "message" (header fields, command, data and hex).
  Json json;
  // "node 0 event type 0x05 command 0a0b data 0c", "node 1 RESET event code
  // 0x07 type 0x05 command 050210 data 07": hex runs without separators.
  LogLine log;
};

EventLines event_lines(int node, const splink::Event& event);

// An event the library took but could not deliver (its return code).
LogLine lost_event_log_line(int node, int rc);

}  // namespace splinkctl

#endif
