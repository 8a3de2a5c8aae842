// Hex text <-> bytes for the command line, batch files and output.
#ifndef SPLINKCTL_HEX_H
#define SPLINKCTL_HEX_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace splinkctl {

using Bytes = std::vector<std::uint8_t>;

struct HexParse {
  Bytes bytes;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Parses hex tokens. Each token is split further on whitespace and commas.
// A piece with an optional 0x/0X prefix and one or two hex digits is one
// byte ("0x1f", "1f", "f"); a longer piece is a run of hex pairs
// ("0102aabb", "0x0102"), which needs an even number of digits.
HexParse parse_hex(std::span<const std::string> tokens);
HexParse parse_hex(std::string_view text);

// "01 02 aa" (separator " ") or "0102aa" (separator "").
std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// Classic dump: offset, 16 bytes in hex, printable ASCII; each line starts
// with `indent` and ends with a newline.
std::string hex_dump(std::span<const std::uint8_t> bytes, std::string_view indent = "  ");

}  // namespace splinkctl

#endif
