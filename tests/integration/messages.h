// Service-processor messages and frames as the tests build and expect them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace splink::integration {

using Bytes = std::vector<uint8_t>;

// Type, CommandLength, DataLength (little-endian), Status, reserved, then the
// command and data bytes.
inline Bytes make_message(uint8_t type, const Bytes& command, const Bytes& data,
                          uint8_t status = 0) {
  Bytes message(6 + command.size() + data.size());
  message[0] = type;
  message[1] = static_cast<uint8_t>(command.size());
  message[2] = static_cast<uint8_t>(data.size() & 0xFF);
  message[3] = static_cast<uint8_t>(data.size() >> 8);
  message[4] = status;
  std::copy(command.begin(), command.end(), message.begin() + 6);
  std::copy(data.begin(), data.end(), message.begin() + 6 + command.size());
  return message;
}

// `count` bytes counting up from `first`.
inline Bytes counting_bytes(size_t count, uint8_t first = 0) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Upper-case hex pairs separated by spaces, as the simulator reports frames.
inline std::string hex(const Bytes& bytes) {
  std::string text;
  char pair[4];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof(pair), text.empty() ? "%02X" : " %02X", byte);
    text += pair;
  }
  return text;
}

// The exchange frame of a message: big-endian length L = M + 1, the message,
// and the byte that makes the message bytes sum to 0 modulo 256.
inline Bytes frame_of(const Bytes& message) {
  size_t length = message.size() + 1;
  Bytes frame(length + 2);
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length & 0xFF);
  std::copy(message.begin(), message.end(), frame.begin() + 2);
  unsigned sum = 0;
  for (uint8_t byte : message) sum += byte;
  frame.back() = static_cast<uint8_t>(-sum);
  return frame;
}

}  // namespace splink::integration
