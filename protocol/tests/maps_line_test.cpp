// The one rule by which a /proc/PID/maps line names a System V segment, on
// the lines the kernel writes and on the near misses that must not count.
#include "protocol/maps_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using splink::protocol::maps_line_names_segment;
using splink::protocol::parse_sysv_mapping;
using splink::protocol::SysvMapping;

constexpr std::uint32_t kKey = 0x44b4;
constexpr int kId = 32789;

struct NamesCase {
  const char* why;
  std::string line;
  bool names_segment;
};

// The segment with key 0x44b4 and shm id 32789.
const NamesCase kNamesCases[] = {
    {"as the kernel writes it", "7f8c1a2b3000-7f8c1a2c8000 rw-s 00000000 00:01 32789 /SYSV000044b4",
     true},
    {"marked for removal",
     "7f8c1a2b3000-7f8c1a2c8000 rw-s 00000000 00:01 32789                      "
     "/SYSV000044b4 (deleted)",
     true},
    {"read-only attach, short addresses", "7f00-7f10 r--s 00000000 00:01 32789 /SYSV000044b4",
     true},
    {"letters after the key", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4xyz", false},
    {"another key, same id", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b5", false},
    {"another key, deleted", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV00001234 (deleted)", false},
    {"upper-case hex key", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044B4", false},
    {"key of seven digits", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV00044b4", false},
    {"key of nine digits", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV0000044b4", false},
    {"wrong inode", "7f00-7f10 rw-s 00000000 00:01 32788 /SYSV000044b4", false},
    {"inode with the id as a prefix", "7f00-7f10 rw-s 00000000 00:01 327890 /SYSV000044b4", false},
    {"inode with a plus sign", "7f00-7f10 rw-s 00000000 00:01 +32789 /SYSV000044b4", false},
    {"inode with a minus sign", "7f00-7f10 rw-s 00000000 00:01 -32789 /SYSV000044b4", false},
    {"inode that wraps to the id in 32 bits",
     "7f00-7f10 rw-s 00000000 00:01 4295000085 /SYSV000044b4", false},
    {"inode that wraps to the id in 64 bits",
     "7f00-7f10 rw-s 00000000 00:01 18446744073709584405 /SYSV000044b4", false},
    {"inode not a number", "7f00-7f10 rw-s 00000000 00:01 x32789 /SYSV000044b4", false},
    {"no inode column", "7f00-7f10 rw-s 00000000 00:01 /SYSV000044b4", false},
    {"no device column", "7f00-7f10 rw-s 00000000 32789 /SYSV000044b4", false},
    {"address range only", "7f00-7f10 32789 /SYSV000044b4", false},
    {"path only", "/SYSV000044b4", false},
    {"empty line", "", false},
    {"space before the first field", " 7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4", false},
    {"two spaces between leading fields", "7f00-7f10  rw-s 00000000 00:01 32789 /SYSV000044b4",
     false},
    {"no space before the path", "7f00-7f10 rw-s 00000000 00:01 32789/SYSV000044b4", false},
    {"trailing space", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4 ", false},
    {"two spaces before (deleted)", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4  (deleted)",
     false},
    {"(deleted) then more", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4 (deleted) x", false},
    {"something else in parentheses", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4 (gone)",
     false},
    {"a newline left on", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4\n", false},
    {"a file-backed mapping", "55d0-55d1 r-xp 00000000 08:01 32789 /usr/bin/cat", false},
    {"a path that contains SYSV", "7f00-7f10 rw-s 00000000 00:01 32789 /tmp/SYSV000044b4", false},
    {"a path that starts SYSV but is longer",
     "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4/file", false},
    {"anonymous: no path", "7f00-7f10 rw-p 00000000 00:00 32789", false},
    {"[stack]", "7ffd-7ffe rw-p 00000000 00:00 32789                          [stack]", false},
};

TEST(MapsLineNamesSegment, OnlyTheKernelsExactNameKeyAndId) {
  for (const NamesCase& c : kNamesCases) {
    SCOPED_TRACE(std::string(c.why) + ": \"" + c.line + "\"");
    EXPECT_EQ(maps_line_names_segment(c.line, kKey, kId), c.names_segment);
    // The pointer-and-length form sees the same bytes, without a terminator.
    std::string unterminated = c.line + "x";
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
