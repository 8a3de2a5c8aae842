#include "sp_model.h"

#include "protocol/message.h"
#include "splink.h"

namespace sprelay {

namespace {

namespace protocol = splink::protocol;
using protocol::kStatusOffset;

// The SP's acknowledgement of a heartbeat: the request itself, Status 0.
sptools::Bytes heartbeat_reply() { return {2, 3, 0, 0, 0, 0, 4, 3, 6}; }

sptools::Bytes echo_of(std::span<const uint8_t> message) {
  sptools::Bytes reply(message.begin(), message.end());
  if (reply.size() > kStatusOffset) reply[kStatusOffset] = 0;
  return reply;
}

// The command bytes of a message, bounded by the bytes present.
sptools::Bytes command_bytes(std::span<const uint8_t> message) {
  std::optional<protocol::MessageParts> parts = protocol::present_parts(message);
  if (!parts) return {};
  return sptools::Bytes(parts->command.begin(), parts->command.end());
}

}  // namespace

ModelAnswer SpModel::answer(std::span<const uint8_t> message) const {
  auto canned = canned_.find(key_of(command_bytes(message)));
  if (canned != canned_.end()) return {canned->second.reply, canned->second.status};
  if (protocol::is_heartbeat_request(message)) return {heartbeat_reply(), 0};
  return {echo_of(message), 0};
}

}  // namespace sprelay
