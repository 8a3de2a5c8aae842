/*
 * Turns hex text into bytes and bytes into hex text or a dump. The parse_hex over one text cuts it
 * at separators and hands each piece to parse_piece, which appends to the result or returns an
 * error text; the overload over several tokens calls it for each and joins the bytes. In the other
 * direction, to_hex makes the pairs that bytes_text and hex_dump build on.
 */
#include "hex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sptools {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) {
  // The cast matters where char is signed: isspace is undefined for negative values other than
  // EOF.
  return c == ',' || c == ':' || std::isspace(static_cast<unsigned char>(c));
}

// Appends the bytes of one piece (no separators inside); returns an error text.
std::string parse_piece(std::string_view piece, Bytes& out) {
  std::string_view digits = piece;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  // A bare "0x" ends here, since the prefix is already gone.
  if (digits.empty()) return "'" + std::string(piece) + "': no hex digits";
  // Checking every digit before the first push keeps digit_value's -1 out of the arithmetic below.
  for (char c : digits) {
    if (digit_value(c) < 0) return "'" + std::string(piece) + "': not a hex byte";
  }
  if (digits.size() == 1) {
    out.push_back(static_cast<std::uint8_t>(digit_value(digits[0])));
    return {};
  }
  // "123" is refused, as it could mean 01 23 or 12 03.
  if (digits.size() % 2 != 0) {
    return "'" + std::string(piece) + "': odd number of hex digits in a run of pairs";
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(digit_value(digits[i]) * 16 + digit_value(digits[i + 1])));
  }
  return {};
}

}  // namespace

HexParse parse_hex(std::string_view text) {
  HexParse result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_separator(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_separator(text[end])) ++end;
    // Trailing separators leave an empty piece, which parse_piece would report as an error; text
    // of separators alone thus succeeds with no bytes.
    if (end > pos) {
      result.error = parse_piece(text.substr(pos, end - pos), result.bytes);
      if (!result.ok()) {
        // Earlier good pieces have already been appended, so they are dropped here.
        result.bytes.clear();
        return result;
      }
    }
    pos = end;
  }
  return result;
}

HexParse parse_hex(std::span<const std::string> tokens) {
  HexParse result;
  for (const std::string& token : tokens) {
    // Each token is parsed by itself, so "1" and "2" give 01 02, never 12.
    HexParse part = parse_hex(std::string_view(token));
    if (!part.ok()) return part;
    result.bytes.insert(result.bytes.end(), part.bytes.begin(), part.bytes.end());
  }
  return result;
}

std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::string bytes_text(std::span<const std::uint8_t> bytes, std::string_view separator) {
  return bytes.empty() ? "-" : to_hex(bytes, separator);
}

std::string hex_dump(std::span<const std::uint8_t> bytes, std::string_view indent) {
  constexpr std::size_t kPerLine = 16;
  std::string text;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPerLine) {
    auto line = bytes.subspan(offset, std::min(kPerLine, bytes.size() - offset));
    char prefix[24];
    // Offsets from 0x10000 on take more than four digits; the buffer holds even sixteen.
    std::snprintf(prefix, sizeof prefix, "%04zx  ", offset);
    std::string hex = to_hex(line);
    // Sixteen pairs with fifteen spaces take 47 characters; a shorter last line is padded to that,
    // so its ASCII part lines up.
    hex.resize(kPerLine * 3 - 1, ' ');
    std::string ascii;
    for (std::uint8_t b : line) ascii += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    text.append(indent).append(prefix).append(hex).append("  ").append(ascii).append("\n");
  }
  return text;
}

}  // namespace sptools
