/*
 * Splits a raw message into header fields, command and data, and recognises one fixed reset
 * command. The spans in a MessageView point into the caller's bytes, which must outlive it.
 */
#include "message.h"

#include <algorithm>
#include <array>

namespace splinkctl {
namespace {
constexpr std::uint8_t kResetType = 5;
constexpr std::array<std::uint8_t, 3> kResetCommand = {5, 2, 16};
}  // namespace

std::optional<std::size_t> declared_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  // The data length is little-endian: command length 3 and length bytes 4, 1 give kHeaderSize + 3
  // + 260.
  return kHeaderSize + bytes[1] + (bytes[2] | (bytes[3] << 8));
}

std::optional<MessageView> decode_message(std::span<const std::uint8_t> bytes) {
  std::optional<std::size_t> length = declared_length(bytes);
  if (!length) return std::nullopt;
  MessageView m;
  m.type = bytes[0];
  m.command_length = bytes[1];
  m.data_length = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
  m.status = bytes[4];
  m.reserved = bytes[5];
  m.declared_length = *length;
  m.truncated = bytes.size() < *length;
  m.whole = bytes.first(std::min(bytes.size(), *length));
  auto body = m.whole.subspan(kHeaderSize);
  // The command is filled first and data gets the rest, so a truncated message yields short or
  // empty parts.
  m.command = body.first(std::min<std::size_t>(body.size(), m.command_length));
  m.data = body.subspan(m.command.size());
  return m;
}

bool is_reset_event(const MessageView& message) {
  // Without the length check, a longer command cut to these three bytes would match.
  return message.type == kResetType && message.command_length == kResetCommand.size() &&
         std::ranges::equal(message.command, kResetCommand);
}

std::optional<std::uint8_t> reset_code(const MessageView& message) {
  if (!is_reset_event(message) || message.data.empty()) return std::nullopt;
  return message.data[0];
}

}  // namespace splinkctl
