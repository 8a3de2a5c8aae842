// Hex text <-> bytes, in the one notation every tool reads and prints: the
// CLI's arguments and batch files, the simulator's control commands and
// response file, and what both print in logs, statistics and dumps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sptools {

using Bytes = std::vector<std::uint8_t>;

struct HexParse {
  Bytes bytes;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Reads hex text. Pieces are separated by whitespace, commas or colons. A
// piece with an optional 0x/0X prefix and one or two hex digits is one byte
// ("0x1f", "1f", "f"); a longer piece is a run of hex pairs ("0102aabb",
// "0x0102"), which needs an even number of digits. On a bad piece the error
// names it and no bytes are returned.
HexParse parse_hex(std::string_view text);
// The same over several arguments, read as one text.
HexParse parse_hex(std::span<const std::string> tokens);

// Lower-case pairs: "01 02 aa" (separator " ") or "0102aa" (separator "").
std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator = " ");
// One byte as a C literal: "0x1f".
std::string hex_byte(std::uint8_t value);
// Bytes for a text line: to_hex's pairs, or "-" when there are none (so that
// an empty part still shows as a word).
std::string bytes_text(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// Classic dump: offset, 16 bytes in hex, printable ASCII; each line starts
// with `indent` and ends with a newline.
std::string hex_dump(std::span<const std::uint8_t> bytes, std::string_view indent = "  ");

}  // namespace sptools
