/*
 * Turns one hex filter into command bytes or an error text, never both.
 */
#include "filter.h"

#include <algorithm>

#include "common/hex.h"

namespace splinkctl {

FilterParse parse_filter(std::string_view hex) {
  FilterParse result;
  sptools::HexParse parsed = sptools::parse_hex(hex);
  if (!parsed.ok()) {
    result.error = parsed.error;
  } else if (parsed.bytes.empty()) {
    result.error = "empty filter";
  } else if (std::ranges::find(parsed.bytes, 0) != parsed.bytes.end()) {
    result.error = "'" + std::string(hex) + "': a filter cannot contain a 00 byte";
  } else {
    result.bytes.assign(parsed.bytes.begin(), parsed.bytes.end());
  }
  return result;
}

}  // namespace splinkctl
