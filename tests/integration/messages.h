// Service-processor messages and frames as the tests build and expect them.
// Written out here, not taken from the library or the C++ layer, so that the
// tests compare what those send with an independent statement of the layout.
#pragma once

#include <cstdint>
#include <string>

#include "common/hex.h"

namespace splink::integration {

using sptools::Bytes;

// A message with this header (lengths from the parts given) and these parts:
// Type, CommandLength, DataLength little-endian, Status, reserved 0.
inline Bytes make_message(uint8_t type, const Bytes& command, const Bytes& data,
                          uint8_t status = 0) {
  Bytes message = {type,
                   static_cast<uint8_t>(command.size()),
                   static_cast<uint8_t>(data.size() & 0xFF),
                   static_cast<uint8_t>(data.size() >> 8),
                   status,
                   0};
  message.insert(message.end(), command.begin(), command.end());
  message.insert(message.end(), data.begin(), data.end());
  return message;
}

// The exchange frame of a message: big-endian length L = M + 1, the message,
// and the check byte that makes the message bytes sum to 0 modulo 256.
inline Bytes frame_of(const Bytes& message) {
  size_t length = message.size() + 1;
  Bytes frame = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), message.begin(), message.end());
  unsigned sum = 0;
  for (uint8_t byte : message) sum += byte;
  frame.push_back(static_cast<uint8_t>(0x100 - sum % 0x100));
  return frame;
}

// `count` bytes counting up from `first`.
inline Bytes counting_bytes(size_t count, uint8_t first = 0) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Hex as the simulator reads and reports it.
inline std::string hex(const Bytes& bytes) { return sptools::to_hex(bytes); }

}  // namespace splink::integration
