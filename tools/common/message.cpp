/*
 * Decodes messages that may be cut short, recognises two fixed kinds, and builds whole messages
 * and their frames. Decoding copies no payload: the spans in a view point into the caller's bytes,
 * which must outlive it. Each span is clipped to what is present, so the recognisers can work on a
 * truncated message without reading past its end.
 */
#include "message.h"

#include <algorithm>

namespace sptools {
namespace protocol = splink::protocol;

std::optional<std::size_t> declared_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return protocol::declared_length(bytes.data());
}

std::optional<MessageView> decode_message(std::span<const std::uint8_t> bytes) {
  std::optional<std::size_t> length = declared_length(bytes);
  if (!length) return std::nullopt;
  MessageView m;
  m.type = bytes[protocol::kTypeOffset];
  m.command_length = protocol::command_length(bytes.data());
  m.data_length = protocol::data_length(bytes.data());
  m.status = bytes[protocol::kStatusOffset];
  m.reserved = bytes[protocol::kReservedOffset];
  m.declared_length = *length;
  m.truncated = bytes.size() < *length;
  m.whole = bytes.first(std::min(bytes.size(), *length));
  auto body = m.whole.subspan(kHeaderSize);
  // The command has first claim on the body: with 5 command bytes declared and 3 present, it gets
  // those 3 and the data is empty.
  m.command = body.first(std::min<std::size_t>(body.size(), m.command_length));
  m.data = body.subspan(m.command.size());
  return m;
}

// Only a message present in full is judged: protocol's strict parse of the
// bytes the view holds.
std::optional<std::uint8_t> reset_code(const MessageView& message) {
  std::optional<protocol::MessageParts> parts = protocol::parse_exact(message.whole);
  if (!parts) return std::nullopt;
  return protocol::reset_code(*parts);
}

bool is_reset_event(const MessageView& message) { return reset_code(message).has_value(); }

bool is_heartbeat_request(std::span<const std::uint8_t> message) {
  std::optional<MessageView> view = decode_message(message);
  // The comparison includes the length, so a command cut short does not match.
  return view && view->type == protocol::kHeartbeatRequestType &&
         std::ranges::equal(view->command, protocol::kHeartbeatRequestCommand);
}

Bytes make_message(std::uint8_t type, const Bytes& command, const Bytes& data,
                   std::uint8_t status) {
  // The command must fit a one-byte length and the data a two-byte one; 300 data bytes (0x012C)
  // are written as 2C 01.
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
  // The check byte counts towards the length, the two length bytes do not.
  std::size_t length = message.size() + 1;
  Bytes frame = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), message.begin(), message.end());
  unsigned sum = 0;
  for (std::uint8_t byte : message) sum += byte;
  // A sum of 0x1F5 gives 0x100 - 0xF5 = 0x0B, and 0x1F5 + 0x0B = 0x200. A remainder of 0 gives
  // 0x100, which the cast turns into 0.
  frame.push_back(static_cast<std::uint8_t>(0x100 - sum % 0x100));
  return frame;
}

}  // namespace sptools
