// Service-processor messages and frames as the tests build and expect them,
// with the tools' shared helpers.
#pragma once

#include <cstdint>
#include <string>

#include "common/hex.h"
#include "common/message.h"

namespace splink::integration {

using sptools::Bytes;
using sptools::frame_of;
using sptools::make_message;

// `count` bytes counting up from `first`.
inline Bytes counting_bytes(size_t count, uint8_t first = 0) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Hex as the simulator reads and reports it.
inline std::string hex(const Bytes& bytes) { return sptools::to_hex(bytes); }

}  // namespace splink::integration
