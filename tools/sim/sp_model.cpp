#include "sp_model.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "splink.h"

namespace sprelay {

namespace {

using sptools::kStatusByte;

// The SP's acknowledgement of a heartbeat: the request itself, Status 0.
Bytes heartbeat_reply() { return {2, 3, 0, 0, 0, 0, 4, 3, 6}; }

Bytes echo_of(std::span<const uint8_t> message) {
  Bytes reply(message.begin(), message.end());
  if (reply.size() > kStatusByte) reply[kStatusByte] = 0;
  return reply;
}

// The command bytes of a message, bounded by the bytes present.
Bytes command_bytes(std::span<const uint8_t> message) {
  std::optional<sptools::MessageView> view = sptools::decode_message(message);
  if (!view) return {};
  return Bytes(view->command.begin(), view->command.end());
}

Bytes hex_field(const nlohmann::json& entry, const char* name) {
  HexParse parsed = parse_hex(entry.at(name).get<std::string>());
  if (!parsed.ok()) {
    throw std::runtime_error(std::string("\"") + name + "\" is not hex: " + parsed.error);
  }
  return parsed.bytes;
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

ModelAnswer SpModel::answer(std::span<const uint8_t> message) const {
  auto canned = canned_.find(key_of(command_bytes(message)));
  if (canned != canned_.end()) return {canned->second.reply, canned->second.status};
  if (sptools::is_heartbeat_request(message)) return {heartbeat_reply(), 0};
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
