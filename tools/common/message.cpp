#include "message.h"

#include <algorithm>
#include <array>

namespace sptools {
namespace {
constexpr std::uint8_t kResetType = 5;
constexpr std::array<std::uint8_t, 3> kResetCommand = {5, 2, 16};
constexpr std::uint8_t kHeartbeatType = 2;
constexpr std::array<std::uint8_t, 3> kHeartbeatCommand = {4, 3, 6};
}  // namespace

std::optional<std::size_t> declared_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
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
  m.command = body.first(std::min<std::size_t>(body.size(), m.command_length));
  m.data = body.subspan(m.command.size());
  return m;
}

bool is_reset_event(const MessageView& message) {
  return message.type == kResetType && message.command_length == kResetCommand.size() &&
         std::ranges::equal(message.command, kResetCommand);
}

std::optional<std::uint8_t> reset_code(const MessageView& message) {
  if (!is_reset_event(message) || message.data.empty()) return std::nullopt;
  return message.data[0];
}

bool is_heartbeat_request(std::span<const std::uint8_t> message) {
  std::optional<MessageView> view = decode_message(message);
  return view && view->type == kHeartbeatType &&
         std::ranges::equal(view->command, kHeartbeatCommand);
}

Bytes make_message(std::uint8_t type, const Bytes& command, const Bytes& data,
                   std::uint8_t status) {
  Bytes message = {type,
                   static_cast<std::uint8_t>(command.size()),
                   static_cast<std::uint8_t>(data.size() & 0xFF),
                   static_cast<std::uint8_t>(data.size() >> 8),
                   status,
                   0};
  message.insert(message.end(), command.begin(), command.end());
  message.insert(message.end(), data.begin(), data.end());
  return message;
}

Bytes frame_of(const Bytes& message) {
  std::size_t length = message.size() + 1;
  Bytes frame = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), message.begin(), message.end());
  unsigned sum = 0;
  for (std::uint8_t byte : message) sum += byte;
  frame.push_back(static_cast<std::uint8_t>(0x100 - sum % 0x100));
  return frame;
}

}  // namespace sptools
