// Text and JSON renderings of messages and return codes, shared by the
// subcommands (bytes themselves are formatted by common/hex.h; JSON lines
// are written by output.h).
#ifndef SPLINKCTL_FORMAT_H
#define SPLINKCTL_FORMAT_H

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/message.h"

namespace splinkctl {

// Keys keep the order they are written in, so "kind" leads every line.
using Json = nlohmann::ordered_json;

// "Type 0x01  CommandLength 2  DataLength 3  Status 0x00  reserved 0x00",
// from the header; with a note when fewer bytes are present than it
// declares (the parts as protocol::present_parts gives them).
std::string header_text(const splink::protocol::MessageParts& message);

// {"type", "command_length", "data_length", "status", "reserved",
//  "command", "data", "hex", "length", "declared_length", "truncated"};
// byte strings as unseparated lowercase hex.
Json message_json(const splink::protocol::MessageParts& message);

// {"rc": 9, "rc_name": "RC_INVALID_BUFFER"}
Json rc_json(int rc);

}  // namespace splinkctl

#endif
