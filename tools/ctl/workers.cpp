/*
 * Turns raw event bytes and library return codes into the journal's lines, and the --filter texts
 * into the byte strings the library compares, keeping no state between calls.
 */
#include "workers.h"

#include <splink.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"
#include "common/message.h"
#include "node_report.h"

namespace splinkctl {

namespace {
// The dash keeps a label such as "data" from standing without a value when the run is empty.
std::string hex_run(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : sptools::to_hex(bytes, "");
}
}  // namespace

LogLine event_log_line(int node, std::span<const std::uint8_t> event) {
  std::string prefix = "node " + std::to_string(node) + " ";
  std::optional<sptools::MessageView> message = sptools::decode_message(event);
  // Without a whole header there is no type or command to name, so the line shows the raw bytes
  // instead.
  if (!message) {
    return {LOG_WARNING, prefix + "malformed event: " + std::to_string(event.size()) +
                             " bytes, shorter than a header: " + hex_run(event)};
  }
  // Whether a code is found decides both the wording and, at the end, the priority.
  std::optional<std::uint8_t> code = sptools::reset_code(*message);
  std::string text = prefix + (code ? "RESET event code " + hex_byte(*code) + " " : "event ") +
                     "type " + hex_byte(message->type) + " command " + hex_run(message->command) +
                     " data " + hex_run(message->data);
  // Truncation changes the text only, not the priority.
  if (message->truncated) text += " (shorter than its header declares)";
  return {code ? LOG_WARNING : LOG_INFO, text};
}

LogLine lost_event_log_line(int node, int rc) {
  // Any code but RC_INVALID_BUFFER gets the malformed wording, so pass only codes that mean a lost
  // event.
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

Filters parse_filters(const std::vector<std::string>& hex) {
  if (hex.size() > INT16_MAX) return {{}, "at most " + std::to_string(INT16_MAX) + " filters"};
  Filters filters;
  for (const std::string& text : hex) {
    sptools::HexParse parsed = sptools::parse_hex(text);
    std::string error = parsed.error;
    if (parsed.ok() && parsed.bytes.empty()) error = "empty filter";
    if (parsed.ok() && std::ranges::find(parsed.bytes, 0) != parsed.bytes.end()) {
      error = "'" + text + "': a filter cannot contain a 00 byte";
    }
    // The first bad filter refuses the whole list: the filters already parsed are not returned.
    if (!error.empty()) return {{}, "--filter " + error};
    // "0a0b" becomes a two-byte string; with 00 refused above, its terminating zero is the only
    // one.
    filters.bytes.emplace_back(parsed.bytes.begin(), parsed.bytes.end());
  }
  return filters;
}

}  // namespace splinkctl
