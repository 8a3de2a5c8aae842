// The service-processor message as every layer reads and builds it: the
// library, the C++ layer's tests, the tools, the simulator. Header-only,
// constexpr, no OS calls, no state, no allocation, no exceptions: the library
// (built -fno-exceptions -fno-rtti, libc only at run time) includes it too.
//
// A message is a 6-byte header, CommandLength command bytes, then DataLength
// data bytes. Requests, replies and events all have this form.
#ifndef SPLINK_PROTOCOL_MESSAGE_H
#define SPLINK_PROTOCOL_MESSAGE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace splink::protocol {

using MessageBytes = std::span<const std::uint8_t>;

// The header's fields, by offset.
inline constexpr std::size_t kTypeOffset = 0;
inline constexpr std::size_t kCommandLengthOffset = 1;
inline constexpr std::size_t kDataLengthOffset = 2;  // 16 bits, little-endian
inline constexpr std::size_t kStatusOffset = 4;      // a reply's status; 0 is success
inline constexpr std::size_t kReservedOffset = 5;
inline constexpr std::size_t kHeaderSize = 6;

// The header at `header` (kHeaderSize bytes the caller has).
constexpr std::uint8_t command_length(const std::uint8_t* header) {
  return header[kCommandLengthOffset];
}
constexpr std::uint16_t data_length(const std::uint8_t* header) {
  return static_cast<std::uint16_t>(header[kDataLengthOffset] | header[kDataLengthOffset + 1] << 8);
}
// 6 + CommandLength + DataLength: the whole message's length, header included.
constexpr std::size_t declared_length(const std::uint8_t* header) {
  return kHeaderSize + command_length(header) + data_length(header);
}
// The length the header at the start of `bytes` declares; nullopt when
// `bytes` are shorter than the header.
constexpr std::optional<std::size_t> declared_length_of(MessageBytes bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return declared_length(bytes.data());
}
// CommandLength is one byte and DataLength two: the most each can say.
inline constexpr std::size_t kMaxCommandLength = 0xFF;
inline constexpr std::size_t kMaxDataLength = 0xFFFF;
inline constexpr std::size_t kMaxDeclaredLength = kHeaderSize + kMaxCommandLength + kMaxDataLength;

// One message's parts; the spans refer to the bytes it was read from.
struct MessageParts {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint8_t reserved = 0;
  MessageBytes command;
  MessageBytes data;
  MessageBytes whole;  // header, command and data: declared_length bytes
                       // (fewer only from present_parts)
};

// The parts of `whole`, whose size is its declared length.
constexpr MessageParts parts_of(MessageBytes whole) {
  MessageParts parts;
  parts.type = whole[kTypeOffset];
  parts.status = whole[kStatusOffset];
  parts.reserved = whole[kReservedOffset];
  parts.command = whole.subspan(kHeaderSize, command_length(whole.data()));
  parts.data = whole.subspan(kHeaderSize + parts.command.size());
  parts.whole = whole;
  return parts;
}

// Strict: `bytes` are exactly one message, neither shorter nor longer than
// its header declares. Nullopt otherwise.
constexpr std::optional<MessageParts> parse_exact(MessageBytes bytes) {
  if (bytes.size() < kHeaderSize || bytes.size() != declared_length(bytes.data()))
    return std::nullopt;
  return parts_of(bytes);
}

// Lenient: the message at the start of `bytes` (an event buffer, a reply
// buffer); bytes past its declared length are not part of it. Nullopt when
// `bytes` are shorter than the header or than the length it declares.
constexpr std::optional<MessageParts> decode_prefix(MessageBytes bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  std::size_t length = declared_length(bytes.data());
  if (bytes.size() < length) return std::nullopt;
  return parts_of(bytes.first(length));
}

// Bounded: the message at the start of `bytes` as far as it is there (a
// reply cut to the caller's buffer, a request shown before it is sent): the
// command and the data hold the bytes present, at most as many as the header
// declares. Nullopt when `bytes` are shorter than the header.
constexpr std::optional<MessageParts> present_parts(MessageBytes bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  MessageBytes whole = bytes.first(std::min(bytes.size(), declared_length(bytes.data())));
  MessageParts parts;
  parts.type = whole[kTypeOffset];
  parts.status = whole[kStatusOffset];
  parts.reserved = whole[kReservedOffset];
  MessageBytes body = whole.subspan(kHeaderSize);
  parts.command = body.first(std::min<std::size_t>(body.size(), command_length(whole.data())));
  parts.data = body.subspan(parts.command.size());
  parts.whole = whole;
  return parts;
}
// Fewer bytes present than the header declares (only present_parts gives such).
constexpr bool is_truncated(const MessageParts& message) {
  return message.whole.size() < kHeaderSize ||
         message.whole.size() < declared_length(message.whole.data());
}

// The reset event the library delivers after the relay service reports an
// SP reset: 05 03 01 00 00 00 05 02 10 CODE, CODE being the low byte of the
// service's reset code. Type 5, CommandLength 3, DataLength 1, command
// 05 02 10, one data byte; Status and reserved are not part of the rule.
//
// The rule is exactly the shape the library builds, nothing looser: ring
// events from a node may share Type 5 and command 05 02 10 with other data,
// and a message with no data byte or several has no single code to report.
// Calling those resets would print one event as an event in one layer and
// log it as a RESET in another. A node's event of exactly this shape cannot
// be told from the library's own.
inline constexpr std::uint8_t kResetEventType = 5;
inline constexpr std::array<std::uint8_t, 3> kResetEventCommand = {5, 2, 16};
inline constexpr std::uint16_t kResetEventDataLength = 1;
// The reset event up to its code byte, and its whole length.
inline constexpr std::array<std::uint8_t, 9> kResetEventHead = {
    kResetEventType,       kResetEventCommand.size(), kResetEventDataLength, 0, 0, 0,
    kResetEventCommand[0], kResetEventCommand[1],     kResetEventCommand[2]};
inline constexpr std::size_t kResetEventLength = kResetEventHead.size() + kResetEventDataLength;

// A message cut short is none, whatever bytes are present.
constexpr bool is_reset_event(const MessageParts& message) {
  return message.whole.size() == kResetEventLength && !is_truncated(message) &&
         message.type == kResetEventType && message.command.size() == kResetEventCommand.size() &&
         std::equal(message.command.begin(), message.command.end(), kResetEventCommand.begin()) &&
         message.data.size() == kResetEventDataLength;
}
// The reset event's code byte; nullopt for any other message.
constexpr std::optional<std::uint8_t> reset_code(const MessageParts& message) {
  if (!is_reset_event(message)) return std::nullopt;
  return message.data[0];
}

// The reverse heartbeat's request, sent as is: Type 2, command 04 03 06, no data.
inline constexpr std::array<std::uint8_t, 9> kHeartbeatRequest = {2, 3, 0, 0, 0, 0, 4, 3, 6};
inline constexpr std::uint8_t kHeartbeatRequestType = kHeartbeatRequest[kTypeOffset];
inline constexpr MessageBytes kHeartbeatRequestCommand =
    MessageBytes(kHeartbeatRequest).subspan(kHeaderSize);

// What the relay side answers as a heartbeat: the request's Type and command
// present in full, whatever data follows.
constexpr bool is_heartbeat_request(MessageBytes message) {
  std::optional<MessageParts> parts = present_parts(message);
  return parts && parts->type == kHeartbeatRequestType &&
         command_length(message.data()) == kHeartbeatRequestCommand.size() &&
         std::equal(parts->command.begin(), parts->command.end(), kHeartbeatRequestCommand.begin(),
                    kHeartbeatRequestCommand.end());
}

// Checked at compile time: the fixed messages are what their headers declare.
static_assert(declared_length(kResetEventHead.data()) == kResetEventLength);
static_assert(declared_length(kHeartbeatRequest.data()) == kHeartbeatRequest.size());
static_assert(is_heartbeat_request(kHeartbeatRequest));

}  // namespace splink::protocol

#endif
