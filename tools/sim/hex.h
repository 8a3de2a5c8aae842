// Hex text for byte strings: how frames, replies and events appear in logs,
// statistics, control commands and the response file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sprelay {

using Bytes = std::vector<uint8_t>;

// "00 0A 02": upper-case pairs separated by single spaces.
std::string to_hex(std::span<const uint8_t> bytes);

// Reads bytes written as hex pairs. Pairs may be run together ("0502") or
// separated by spaces, commas or colons; a token of one digit is one byte; a
// "0x" prefix on a token is allowed. Empty on malformed text.
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace sprelay
