// The service-processor message: a 6-byte header (Type, CommandLength,
// little-endian DataLength, Status, reserved), command bytes, data bytes.
#pragma once

#include <cstdint>

namespace splink {

constexpr int kMessageHeaderSize = 6;

inline int command_length(const unsigned char* message) { return message[1]; }
inline int data_length(const unsigned char* message) { return message[2] | (message[3] << 8); }
// 6 + CommandLength + DataLength, from bytes 1 to 3.
inline int message_length(const unsigned char* message) {
  return kMessageHeaderSize + command_length(message) + data_length(message);
}

// Lays a message of `length` bytes into `area` as a frame: the frame length
// L = length + 1 big-endian, the message, its check byte.
void write_frame(unsigned char* area, const unsigned char* message, int length);

}  // namespace splink
