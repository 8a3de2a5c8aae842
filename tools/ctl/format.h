// Text and JSON renderings of messages and return codes, shared by the
// subcommands.
#ifndef SPLINKCTL_FORMAT_H
#define SPLINKCTL_FORMAT_H

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "message.h"

namespace splinkctl {

// "Type 0x01  CommandLength 2  DataLength 3  Status 0x00  reserved 0x00",
// with a note when fewer bytes are present than the header declares.
std::string header_text(const MessageView& message);

// {"type", "command_length", "data_length", "status", "reserved",
//  "command", "data", "hex", "length", "declared_length", "truncated"};
// byte strings as unseparated lowercase hex.
nlohmann::json message_json(const MessageView& message);

// {"rc": 9, "rc_name": "RC_INVALID_BUFFER"}
nlohmann::json rc_json(int rc);

// Checks a request before it is sent. An error means it cannot be sent
// meaningfully; a warning means the exchange will send something other than
// the bytes given (it sends what the header declares).
struct RequestCheck {
  std::string error;
  std::string warning;
};
RequestCheck check_request(std::span<const std::uint8_t> bytes);

}  // namespace splinkctl

#endif
