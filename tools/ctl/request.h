// The request `send` puts on the wire: either the bytes as typed, whose
// header lengths must agree with the bytes given (unless --as-is), or a
// message built from --type, --command and --data with the header filled in.
#ifndef SPLINKCTL_REQUEST_H
#define SPLINKCTL_REQUEST_H

#include <cstdint>
#include <span>
#include <string>

#include "common/hex.h"

namespace splinkctl {

struct RequestVerdict {
  std::string error;    // refuse to send (exit 1)
  std::string warning;  // send, but say what the exchange will do instead
};

// A message needs its 6-byte header. With `as_is` false, a header whose
// CommandLength and DataLength disagree with the bytes given is refused (the
// exchange would cut the extra bytes or send 00 for the missing ones); with
// `as_is` true it is only warned about, as are lengths beyond the 4095 the
// exchange accepts.
RequestVerdict check_typed_request(std::span<const std::uint8_t> bytes, bool as_is);

struct BuiltRequest {
  sptools::Bytes bytes;
  std::string error;  // empty on success
};

// Type (one byte in hex: 21 or 0x21), the command bytes and the data bytes,
// in hex; the header's CommandLength and DataLength are filled in, Status and
// reserved are 0. Refuses a command of more than 255 bytes and a message
// longer than the exchange accepts.
BuiltRequest build_request(const std::string& type, const std::string& command,
                           const std::string& data);

}  // namespace splinkctl

#endif
