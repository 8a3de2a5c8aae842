#include "sp_model.h"

#include "splink.h"

namespace sprelay {

namespace {

constexpr uint8_t kHeartbeatCommand[] = {4, 3, 6};
constexpr uint8_t kHeartbeatType = 2;

// The SP's acknowledgement of a heartbeat: the request itself, Status 0.
Bytes heartbeat_reply() { return {kHeartbeatType, 3, 0, 0, 0, 0, 4, 3, 6}; }

Bytes echo_of(std::span<const uint8_t> message) {
  Bytes reply(message.begin(), message.end());
  if (reply.size() > kStatusByte) reply[kStatusByte] = 0;
  return reply;
}

}  // namespace

size_t message_length_by_header(std::span<const uint8_t> message) {
  if (message.size() < 4) return 0;
  return kHeaderBytes + message[1] + message[2] + 256u * message[3];
}

Bytes command_bytes(std::span<const uint8_t> message) {
  if (message.size() <= kHeaderBytes) return {};
  size_t count = std::min<size_t>(message[kCommandLengthByte], message.size() - kHeaderBytes);
  return Bytes(message.begin() + kHeaderBytes, message.begin() + kHeaderBytes + count);
}

bool is_heartbeat_request(std::span<const uint8_t> message) {
  return message.size() > kHeaderBytes && message[kTypeByte] == kHeartbeatType &&
         command_bytes(message) ==
             Bytes(std::begin(kHeartbeatCommand), std::end(kHeartbeatCommand));
}

ModelAnswer SpModel::answer(std::span<const uint8_t> message) const {
  auto canned = canned_.find(key_of(command_bytes(message)));
  if (canned != canned_.end()) return {canned->second.reply, canned->second.status};
  if (is_heartbeat_request(message)) return {heartbeat_reply(), 0};
  return {echo_of(message), 0};
}

}  // namespace sprelay
