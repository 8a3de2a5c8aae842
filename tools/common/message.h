// Service-processor messages: requests, replies and events share a 6-byte
// header (Type, CommandLength, DataLength little-endian, Status, reserved)
// followed by the command bytes and the data bytes. Decoding for the tools,
// building for the simulator, the tests and the benchmarks. The form and
// the rules of the fixed messages are protocol/message.h's; this adds the
// tools' view of a message that may be shorter than it declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hex.h"
#include "protocol/message.h"

namespace sptools {

inline constexpr std::size_t kHeaderSize = splink::protocol::kHeaderSize;
inline constexpr std::size_t kStatusByte = splink::protocol::kStatusOffset;
// The exchange refuses requests longer than this without sending them.
inline constexpr std::size_t kMaxRequestLength = 4095;

struct MessageView {
  std::uint8_t type = 0;
  std::uint8_t command_length = 0;
  std::uint16_t data_length = 0;
  std::uint8_t status = 0;
  std::uint8_t reserved = 0;
  std::span<const std::uint8_t> command;  // as many as are present
  std::span<const std::uint8_t> data;     // as many as are present
  std::span<const std::uint8_t> whole;    // header, command and data present
  std::size_t declared_length = 0;        // 6 + CommandLength + DataLength
  bool truncated = false;                 // fewer bytes present than declared
};

// Length the header in `bytes` claims, or nullopt when the header is incomplete.
std::optional<std::size_t> declared_length(std::span<const std::uint8_t> bytes);

// Decodes the message at the start of `bytes`; bytes beyond its declared
// length are ignored. Nullopt when fewer than 6 bytes are given.
std::optional<MessageView> decode_message(std::span<const std::uint8_t> bytes);

// The library's reset event, by protocol/message.h's rule: exactly
// 05 03 01 00 00 00 05 02 10 CODE (Status and reserved aside). A truncated
// message is never one.
bool is_reset_event(const MessageView& message);
std::optional<std::uint8_t> reset_code(const MessageView& message);

// A request with the reverse heartbeat's Type and command (whatever its data):
// what the relay side answers as a heartbeat.
bool is_heartbeat_request(std::span<const std::uint8_t> message);

// A message with this header (lengths from the parts given) and these parts.
Bytes make_message(std::uint8_t type, const Bytes& command, const Bytes& data,
                   std::uint8_t status = 0);

// The exchange frame of a message: big-endian length L = M + 1, the message,
// and the check byte that makes the message bytes sum to 0 modulo 256.
Bytes frame_of(const Bytes& message);

}  // namespace sptools
