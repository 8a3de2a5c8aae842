// The --filter values: each one's command bytes, and what cannot be a
// zero-terminated filter refused with the value named.
#include <gtest/gtest.h>

#include <vector>

#include "event_filters.h"

namespace splinkctl {
namespace {

TEST(ParseFilters, GivesEachFiltersCommandBytesAsAString) {
  Filters parsed = parse_filters({"4a01", "0x05 0x02", "ff"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.bytes, (std::vector<std::string>{"\x4a\x01", "\x05\x02", "\xff"}));
  EXPECT_TRUE(parse_filters({}).bytes.empty());
}

TEST(ParseFilters, RefusesWhatCannotBeAZeroTerminatedFilter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "--filter empty filter"},
      {"  ", "--filter empty filter"},
      {"00", "--filter '00': a filter cannot contain a 00 byte"},
      {"4a00", "--filter '4a00': a filter cannot contain a 00 byte"},
      {"004a", "--filter '004a': a filter cannot contain a 00 byte"},
      {"zz", "--filter "},  // the hex parser's own message follows
  };
  for (const auto& [hex, error] : cases) {
    Filters parsed = parse_filters({"4a", hex});
    EXPECT_EQ(parsed.error.rfind(error, 0), 0u) << hex << ": " << parsed.error;
    EXPECT_GT(parsed.error.size(), std::string("--filter ").size()) << hex;
  }
}

TEST(ParseFilters, AtMostAsManyAsTheLibraryCounts) {
  EXPECT_EQ(parse_filters(std::vector<std::string>(INT16_MAX + 1, "4a")).error,
            "at most 32767 filters");
  EXPECT_EQ(parse_filters(std::vector<std::string>(INT16_MAX, "4a")).error, "");
}

}  // namespace
}  // namespace splinkctl
