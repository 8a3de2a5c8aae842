#include "event_lines.h"

#include <syslog.h>

#include "common/hex.h"

namespace splinkctl {

namespace {
using sptools::bytes_text;
using sptools::hex_byte;
using sptools::to_hex;

std::string reset_prefix(std::optional<std::uint8_t> code, const char* word) {
  return code ? std::string(word) + " code " + hex_byte(*code) + " " : "";
}

std::string event_text(const splink::MessageView& m, std::optional<std::uint8_t> code) {
  std::string text = reset_prefix(code, "RESET EVENT");
  if (!text.empty()) text += " ";
  return text + "Type " + hex_byte(m.type()) + "  CommandLength " +
         std::to_string(m.command_length()) + "  DataLength " + std::to_string(m.data_length()) +
         "  Status " + hex_byte(m.status()) + "  reserved " + hex_byte(m.reserved()) +
         "  command " + bytes_text(m.command()) + "  data " + bytes_text(m.data());
}

// The keys of the message objects that `send` prints too; a delivered
// event is always whole (the library and the C++ layer check its length).
Json message_object(const splink::MessageView& m) {
  return {{"type", m.type()},
          {"command_length", m.command_length()},
          {"data_length", m.data_length()},
          {"status", m.status()},
          {"reserved", m.reserved()},
          {"command", to_hex(m.command(), "")},
          {"data", to_hex(m.data(), "")},
          {"hex", to_hex(m.bytes(), "")},
          {"length", m.size()},
          {"declared_length", m.size()},
          {"truncated", false}};
}

Json event_json(const splink::MessageView& m, std::optional<std::uint8_t> code) {
  Json object = {{"reset", code.has_value()}};
  if (code) object["reset_code"] = *code;
  object["message"] = message_object(m);
  return object;
}

LogLine event_log_line(int node, const splink::MessageView& m, std::optional<std::uint8_t> code) {
  std::string text = "node " + std::to_string(node) + " " +
                     (code ? reset_prefix(code, "RESET event") : "event ") + "type " +
                     hex_byte(m.type()) + " command " + bytes_text(m.command(), "") + " data " +
                     bytes_text(m.data(), "");
  return {code ? LOG_WARNING : LOG_INFO, text};
}
}  // namespace

EventLines event_lines(int node, const splink::Event& event) {
  splink::MessageView m = event.message();
  std::optional<std::uint8_t> code = event.reset_code();
  return {event_text(m, code), event_json(m, code), event_log_line(node, m, code)};
}

LogLine lost_event_log_line(int node, int rc) {
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

}  // namespace splinkctl
