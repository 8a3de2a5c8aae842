#include "sp_model.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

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

Bytes hex_field(const nlohmann::json& entry, const char* name) {
  std::optional<Bytes> bytes = parse_hex(entry.at(name).get<std::string>());
  if (!bytes) throw std::runtime_error(std::string("\"") + name + "\" is not hex");
  return *bytes;
}

CannedReply canned_from_json(const nlohmann::json& entry) {
  CannedReply canned;
  if (entry.contains("node")) {
    int node = entry.at("node").get<int>();
    if (node < 0 || node >= SPLINK_NODE_COUNT) throw std::runtime_error("\"node\" not 0..15");
    canned.node = node;
  }
  canned.command = hex_field(entry, "command");
  canned.reply = hex_field(entry, "reply");
  if (canned.reply.size() > SPLINK_MAX_REPLY_LENGTH) throw std::runtime_error("reply too long");
  canned.status = entry.value("status", 0);
  return canned;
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

std::vector<CannedReply> load_responses(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot be read");
  try {
    nlohmann::json document = nlohmann::json::parse(file);
    std::vector<CannedReply> replies;
    for (const nlohmann::json& entry : document.at("replies")) {
      replies.push_back(canned_from_json(entry));
    }
    return replies;
  } catch (const std::exception& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace sprelay
