// /proc/PID/maps lines and whether each names one segment: the one table
// held against every caller of protocol/maps_line.h, the rule itself
// (protocol/tests/maps_line_test.cpp, in the pointer-and-length form the
// library's POSIX maps reader calls) and the tools' probe reading a maps file
// (tools/common/tests/probe_test.cpp).
#ifndef SPLINK_PROTOCOL_TESTS_MAPS_LINE_CASES_H
#define SPLINK_PROTOCOL_TESTS_MAPS_LINE_CASES_H

#include <cstdint>
#include <string_view>

namespace splink::protocol::test_tables {

// The paths in the table spell this key as eight lower-case hex digits, 000044b4. The strings are
// literals and are not built from the constant, so a new key means rewriting the rows along with
// it.
inline constexpr std::uint32_t kMapsLineKey = 0x44b4;
// The inode column carries this id in decimal. The near misses are worked out from it: 4295000085
// is 2^32 + 32789 and 18446744073709584405 is 2^64 + 32789, so a parser that let the number wrap
// would take either for the id. A new id needs these rows computed again.
inline constexpr int kMapsLineId = 32789;

// Rows are filled by position, so the order of the fields is part of the table's format. The
// members only point at string literals, which lets the table be constexpr and its views stay
// valid for the whole run.
struct MapsLineCase {
  // Goes into the failure trace next to the line; the rule never sees it.
  const char* why;
  // One line without its newline; a newline left on makes it a non-match. Spacing is part of the
  // case: padding before the path is accepted, a second space between leading fields is not.
  std::string_view line;
  // True takes both the key and the id. False therefore covers well-formed lines of other
  // segments, such as key 000044b5 with the same id, as well as lines that name no segment.
  bool names_segment;
};

// Whether each line names the segment with key kMapsLineKey and shm id
// kMapsLineId.
inline constexpr MapsLineCase kMapsLineCases[] = {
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
    // " (deleted)" off by its first or its last byte only: same length.
    {"a tab before (deleted)", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4\t(deleted)",
     false},
    {"a letter before (deleted)", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4x(deleted)",
     false},
    {"(deleted] with a bracket", "7f00-7f10 rw-s 00000000 00:01 32789 /SYSV000044b4 (deleted]",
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

}  // namespace splink::protocol::test_tables

#endif  // SPLINK_PROTOCOL_TESTS_MAPS_LINE_CASES_H
