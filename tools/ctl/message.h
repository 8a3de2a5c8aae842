// Decoding service-processor messages: requests, replies and events share a
// 6-byte header (Type, CommandLength, DataLength little-endian, Status,
// reserved) followed by the command bytes and the data bytes.
#ifndef SPLINKCTL_MESSAGE_H
#define SPLINKCTL_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace splinkctl {

inline constexpr std::size_t kHeaderSize = 6;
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

// The library's reset event: Type 5, command 5 2 16, one data byte holding
// the low byte of the reset code.
bool is_reset_event(const MessageView& message);
std::optional<std::uint8_t> reset_code(const MessageView& message);

}  // namespace splinkctl

#endif
