#include "event_syslog.h"

#include <splink.h>
#include <syslog.h>

#include "format.h"
#include "hex.h"
#include "message.h"

namespace splinkctl {
namespace {

std::string hex_run(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : to_hex(bytes, "");
}

}  // namespace

LogLine event_log_line(int node, std::span<const std::uint8_t> event) {
  std::string prefix = "node " + std::to_string(node) + " ";
  std::optional<MessageView> message = decode_message(event);
  if (!message) {
    return {LOG_WARNING, prefix + "malformed event: " + std::to_string(event.size()) +
                             " bytes, shorter than a header: " + hex_run(event)};
  }
  std::optional<std::uint8_t> code = reset_code(*message);
  std::string text = prefix + (code ? "RESET event code " + hex_byte(*code) + " " : "event ") +
                     "type " + hex_byte(message->type) + " command " + hex_run(message->command) +
                     " data " + hex_run(message->data);
  if (message->truncated) text += " (shorter than its header declares)";
  return {code ? LOG_WARNING : LOG_INFO, text};
}

LogLine lost_event_log_line(int node, int rc) {
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

EventSyslog::EventSyslog(bool echo) {
  openlog("splinkctl", LOG_PID | (echo ? LOG_PERROR : 0), LOG_DAEMON);
}

EventSyslog::~EventSyslog() { closelog(); }

void EventSyslog::log(const LogLine& line) { syslog(line.priority, "%s", line.text.c_str()); }

}  // namespace splinkctl
