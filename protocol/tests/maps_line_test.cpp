// The one rule by which a /proc/PID/maps line names a System V segment, on
// the lines the kernel writes and on the near misses that must not count.
#include "protocol/maps_line.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/tests/maps_line_cases.h"

namespace {

using splink::protocol::maps_line_names_segment;
using splink::protocol::parse_sysv_mapping;
using splink::protocol::SysvMapping;

using splink::protocol::test_tables::kMapsLineCases;
constexpr std::uint32_t kKey = splink::protocol::test_tables::kMapsLineKey;
constexpr int kId = splink::protocol::test_tables::kMapsLineId;

TEST(MapsLineNamesSegment, OnlyTheKernelsExactNameKeyAndId) {
  for (const auto& c : kMapsLineCases) {
    SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.line) + "\"");
    EXPECT_EQ(maps_line_names_segment(c.line, kKey, kId), c.names_segment);
    // The pointer-and-length form, as the library's maps reader calls it,
    // sees the same bytes without a terminator.
    std::string unterminated = std::string(c.line) + "x";
    EXPECT_EQ(maps_line_names_segment(unterminated.data(), c.line.size(), kKey, kId),
              c.names_segment);
  }
}

TEST(MapsLineNamesSegment, KeyAndIdMustBothMatch) {
  const std::string line = "7f00-7f10 rw-s 00000000 00:01 0 /SYSVdeadbeef (deleted)";
  EXPECT_TRUE(maps_line_names_segment(line, 0xdeadbeef, 0));
  EXPECT_FALSE(maps_line_names_segment(line, 0xdeadbeee, 0));
  EXPECT_FALSE(maps_line_names_segment(line, 0xdeadbeef, 1));
  EXPECT_FALSE(maps_line_names_segment(line, 0xdeadbeef, -1));
}

struct ParseCase {
  std::string line;
  SysvMapping expected;
};

TEST(ParseSysvMapping, KeyAndIdOfSystemVLinesOnly) {
  const ParseCase cases[] = {
      {"7f8c1a2b3000-7f8c1a2c8000 r--s 00000000 00:01 5 /SYSV000044b4", {true, 0x44b4, 5}},
      {"7f00-7f10 rw-s 00000000 00:01 0 /SYSVdeadbeef (deleted)", {true, 0xdeadbeef, 0}},
      {"7f00-7f10 rw-s 00000000 00:01 0 /SYSV00000000 (deleted)", {true, 0, 0}},  // private
      {"7f00-7f10 rw-s 00000000 00:01 2147483647 /SYSVffffffff", {true, 0xffffffff, 2147483647}},
      {"7f00-7f10 rw-s 00000000 00:01 2147483648 /SYSVffffffff", {}},  // beyond any shm id
      {"7f00-7f10 rw-s 00000000 00:01 0 /SYSVdeadBEEF", {}},
      {"7f00-7f10 rw-s 00000000 00:01 7 /SYSV000044g4", {}},
      {"55d0-55d1 r-xp 00000000 08:01 1234 /usr/bin/cat", {}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    SysvMapping mapping = parse_sysv_mapping(c.line);
    ASSERT_EQ(mapping.is_sysv, c.expected.is_sysv);
    if (!mapping.is_sysv) continue;
    EXPECT_EQ(mapping.key, c.expected.key);
    EXPECT_EQ(mapping.shm_id, c.expected.shm_id);
  }
}

// The rule can be evaluated at compile time: it needs no run-time support.
static_assert(maps_line_names_segment("7f00-7f10 rw-s 00000000 00:01 7 /SYSV000044b4", kKey, 7));
static_assert(!maps_line_names_segment("7f00-7f10 rw-s 00000000 00:01 7 /SYSV000044b5", kKey, 7));

}  // namespace
