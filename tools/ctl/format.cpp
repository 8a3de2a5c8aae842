#include "format.h"

#include <splink.h>

#include "common/hex.h"

namespace splinkctl {
namespace protocol = splink::protocol;
using sptools::hex_byte;

std::string header_text(const protocol::MessageParts& m) {
  const std::uint8_t* header = m.whole.data();
  std::string text = "Type " + hex_byte(m.type) + "  CommandLength " +
                     std::to_string(protocol::command_length(header)) + "  DataLength " +
                     std::to_string(protocol::data_length(header)) + "  Status " +
                     hex_byte(m.status) + "  reserved " + hex_byte(m.reserved);
  if (protocol::is_truncated(m)) {
    text += "  (truncated: " + std::to_string(m.whole.size()) + " of " +
            std::to_string(protocol::declared_length(header)) + " bytes)";
  }
  return text;
}

Json message_json(const protocol::MessageParts& m) {
  const std::uint8_t* header = m.whole.data();
  return {{"type", m.type},
          {"command_length", protocol::command_length(header)},
          {"data_length", protocol::data_length(header)},
          {"status", m.status},
          {"reserved", m.reserved},
          {"command", sptools::to_hex(m.command, "")},
          {"data", sptools::to_hex(m.data, "")},
          {"hex", sptools::to_hex(m.whole, "")},
          {"length", m.whole.size()},
          {"declared_length", protocol::declared_length(header)},
          {"truncated", protocol::is_truncated(m)}};
}

Json rc_json(int rc) { return {{"rc", rc}, {"rc_name", SplinkReturnCodeName(rc)}}; }

}  // namespace splinkctl
