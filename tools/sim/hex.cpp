/*
 * Converts between bytes and hex text. parse_hex cuts the text at separators and lets append_token
 * decode each piece, while to_hex prints upper-case pairs with single spaces between them.
 */
#include "hex.h"

#include <cctype>

namespace sprelay {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_separator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':';
}

// Appends one token's bytes; false when the token is not hex.
bool append_token(std::string_view token, Bytes& out) {
  // A bare "0x" is too short to be stripped and then fails on the x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token.remove_prefix(2);
  }
  // A lone digit stands for a whole byte, so "5" and "0x5" both give 05. Longer tokens need an
  // even number of digits: "123" is refused.
  if (token.size() == 1) {
    int value = digit_value(token[0]);
    if (value < 0) return false;
    out.push_back(static_cast<uint8_t>(value));
    return true;
  }
  if (token.size() % 2 != 0) return false;
  for (size_t i = 0; i < token.size(); i += 2) {
    int high = digit_value(token[i]);
    int low = digit_value(token[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (uint8_t byte : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Text that is empty or all separators gives an empty list, not a failure. One bad token discards
// the bytes already collected.
std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  size_t pos = 0;
  while (pos < text.size()) {
    if (is_separator(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (!append_token(text.substr(pos, end - pos), out)) return std::nullopt;
    pos = end;
  }
  return out;
}

}  // namespace sprelay
