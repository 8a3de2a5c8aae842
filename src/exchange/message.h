// The service-processor message (protocol/message.h states its form), in
// the library's int-sized terms, and the exchange frame it travels in.
#pragma once

#include <cstdint>

#include "protocol/message.h"

namespace splink {

constexpr int kMessageHeaderSize = static_cast<int>(protocol::kHeaderSize);

inline int command_length(const unsigned char* message) {
  return protocol::command_length(message);
}
// 6 + CommandLength + DataLength, from bytes 1 to 3 (at most 65796).
inline int message_length(const unsigned char* message) {
  return static_cast<int>(protocol::declared_length(message));
}

// Lays a message of `length` bytes into `area` as a frame: the frame length
// L = length + 1 big-endian, the message, its check byte.
void write_frame(unsigned char* area, const unsigned char* message, int length);

}  // namespace splink
