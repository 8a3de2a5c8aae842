// The response file: canned replies given at start-up, checked as a schema
// so that a misspelt key or an out-of-range value is refused with the entry
// and the field in plain words, instead of quietly changing what applies.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sp_model.h"

namespace sprelay {

// The exchange statuses a canned reply may carry: 0 (success) and every
// positive 32-bit value (a failure the library sees in ExchangeStatus).
inline constexpr long long kMinCannedStatus = 0;
inline constexpr long long kMaxCannedStatus = 2147483647;

struct ResponseFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads {"replies": [{"command": HEX, "reply": HEX, "status": S, "node": N},
// ...]}: "command" and "reply" are required, "status" (default 0) and "node"
// (default: every node) are optional, no other key is allowed, no key twice,
// and at least one entry. Entries are counted from 1 in messages.
std::vector<CannedReply> parse_responses(std::string_view text);

// parse_responses() on the file's text; messages start with the path.
std::vector<CannedReply> load_responses(const std::string& path);

}  // namespace sprelay
