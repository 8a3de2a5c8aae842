// Text and JSON renderings of messages and return codes, shared by the
// subcommands.
#ifndef SPLINKCTL_FORMAT_H
#define SPLINKCTL_FORMAT_H

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "protocol/message.h"

namespace splinkctl {

// Keys keep the order they are written in, so "kind" leads every line.
using Json = nlohmann::ordered_json;

// `object` as one line of JSON that cannot fail to print: every string in it
// (keys too) has its bytes that are not UTF-8 escaped as \xHH first
// (escape.h), and the dump replaces whatever might remain instead of
// throwing. Every JSON line splinkctl prints goes through here.
std::string json_line(const Json& object);

// "Type 0x01  CommandLength 2  DataLength 3  Status 0x00  reserved 0x00",
// from the header; with a note when fewer bytes are present than it
// declares (the parts as protocol::present_parts gives them).
std::string header_text(const splink::protocol::MessageParts& message);

// {"type", "command_length", "data_length", "status", "reserved",
//  "command", "data", "hex", "length", "declared_length", "truncated"};
// byte strings as unseparated lowercase hex.
Json message_json(const splink::protocol::MessageParts& message);

// "0x1f".
std::string hex_byte(std::uint8_t value);

// Bytes for text output: "aa bb", or "-" when there are none.
std::string bytes_text(std::span<const std::uint8_t> bytes);

// {"rc": 9, "rc_name": "RC_INVALID_BUFFER"}
Json rc_json(int rc);

}  // namespace splinkctl

#endif
