#include "filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace splinkctl {
namespace {

TEST(ParseFilter, GivesTheCommandBytesAsAString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4a01", "\x4a\x01"},
      {"0x05 0x02", "\x05\x02"},
      {"ff", "\xff"},
  };
  for (const auto& [hex, bytes] : cases) {
    FilterParse parsed = parse_filter(hex);
    ASSERT_TRUE(parsed.ok()) << hex << ": " << parsed.error;
    EXPECT_EQ(parsed.bytes, bytes) << hex;
  }
}

TEST(ParseFilter, RefusesWhatCannotBeAZeroTerminatedFilter) {
  for (const char* hex : {"", "  ", "00", "4a00", "004a", "zz"}) {
    FilterParse parsed = parse_filter(hex);
    EXPECT_FALSE(parsed.ok()) << hex;
    EXPECT_TRUE(parsed.bytes.empty()) << hex;
  }
}

}  // namespace
}  // namespace splinkctl
