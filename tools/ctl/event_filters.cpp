#include "event_filters.h"

#include <splink.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"

namespace splinkctl {

Filters parse_filters(const std::vector<std::string>& hex) {
  if (hex.size() > INT16_MAX) return {{}, "at most " + std::to_string(INT16_MAX) + " filters"};
  Filters filters;
  for (const std::string& text : hex) {
    sptools::HexParse parsed = sptools::parse_hex(text);
    std::string error = parsed.error;
    if (parsed.ok() && parsed.bytes.empty()) error = "empty filter";
    if (parsed.ok() && std::ranges::find(parsed.bytes, 0) != parsed.bytes.end()) {
      error = "'" + text + "': a filter cannot contain a 00 byte";
    }
    if (!error.empty()) return {{}, "--filter " + error};
    filters.bytes.emplace_back(parsed.bytes.begin(), parsed.bytes.end());
  }
  return filters;
}

}  // namespace splinkctl
