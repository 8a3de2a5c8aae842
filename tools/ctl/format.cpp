#include "format.h"

#include <splink.h>

#include <cstdio>

#include "common/escape.h"
#include "common/hex.h"

namespace splinkctl {
namespace protocol = splink::protocol;
namespace {

// Arguments, batch lines and error messages may hold any bytes; nlohmann
// throws on a string that is not UTF-8.
Json valid_utf8(const Json& value) {
  if (value.is_string()) return sptools::escape_invalid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json array = Json::array();
    for (const Json& element : value) array.push_back(valid_utf8(element));
    return array;
  }
  if (value.is_object()) {
    Json object = Json::object();
    for (const auto& [key, element] : value.items()) {
      object[sptools::escape_invalid_utf8(key)] = valid_utf8(element);
    }
    return object;
  }
  return value;
}

}  // namespace

std::string json_line(const Json& object) {
  return valid_utf8(object).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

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

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : sptools::to_hex(bytes);
}

Json rc_json(int rc) { return {{"rc", rc}, {"rc_name", SplinkReturnCodeName(rc)}}; }

}  // namespace splinkctl
