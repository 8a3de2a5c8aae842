// The behaviour of one simulated service processor: it answers the heartbeat
// request, answers configured commands with canned replies, and echoes
// everything else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/hex.h"

namespace sprelay {

struct ModelAnswer {
  sptools::Bytes reply;
  int32_t status = 0;  // the exchange status the service reports
};

struct CannedReply {
  std::optional<int> node;  // none: every node
  sptools::Bytes command;
  sptools::Bytes reply;
  int32_t status = 0;
};

class SpModel {
 public:
  void add_canned(const CannedReply& canned) { canned_[key_of(canned.command)] = canned; }
  ModelAnswer answer(std::span<const uint8_t> message) const;

 private:
  // Keyed by the command bytes as a string: GCC 12 at -O3 warns falsely
  // (stringop-overread) on ordered maps keyed by byte vectors.
  static std::string key_of(const sptools::Bytes& command) {
    return {command.begin(), command.end()};
  }
  std::map<std::string, CannedReply> canned_;
};

}  // namespace sprelay
