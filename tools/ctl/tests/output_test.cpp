// json_line: every JSON line splinkctl prints, and the escaping under it.
#include "output.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "common/escape.h"

namespace splinkctl {
namespace {

struct Utf8Case {
  const char* what;
  std::string in;
  std::string out;
};

// Valid sequences of every length and at the edges of the ranges pass; so
// do control characters (the JSON writer escapes them); every byte of an
// invalid sequence reads \xHH, and what follows it is read afresh.
const Utf8Case kUtf8Cases[] = {
    {"ASCII and a backslash", "plain \\ text", "plain \\ text"},
    {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"range edges", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"control characters and NUL", std::string("\x1b[2J\x01\x7f\0x", 8),
     std::string("\x1b[2J\x01\x7f\0x", 8)},
    {"a lone invalid byte", "--bogus\xff", "--bogus\\xff"},
    {"a lone continuation byte",
     "a\x80"
     "b",
     "a\\x80b"},
    {"C0 and C1 leads (overlong two bytes)", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
    {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
    {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"truncated before ASCII", "\xf0\x9f\x98!", "\\xf0\\x9f\\x98!"},
    {"truncated before a valid sequence", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
};

TEST(EscapeInvalidUtf8, KeepsValidTextAndEscapesEachInvalidByte) {
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(sptools::escape_invalid_utf8(c.in), c.out) << c.what;
    // Valid output, so a second pass leaves it alone.
    EXPECT_EQ(sptools::escape_invalid_utf8(c.out), c.out) << c.what;
  }
}

// Every case as a JSON value and as a key, nested: the line prints, parses
// back, and carries the escaped text.
TEST(JsonLine, NeverThrowsAndCarriesTheEscapedText) {
  for (const Utf8Case& c : kUtf8Cases) {
    Json object = {{"kind", "error"}, {"message", c.in}, {"nested", {{c.in, {c.in, 1}}}}};
    std::string line;
    ASSERT_NO_THROW(line = json_line(object)) << c.what;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
    Json back = Json::parse(line);
    EXPECT_EQ(back["message"], c.out) << c.what;
    EXPECT_EQ(back["nested"][c.out][0], c.out) << c.what;
    EXPECT_EQ(back["nested"][c.out][1], 1) << c.what;
  }
  EXPECT_EQ(json_line({{"kind", "nodes"}, {"sp_count", 2}, {"problems", Json::array()}}),
            R"({"kind":"nodes","sp_count":2,"problems":[]})");
}

struct TimeCase {
  const char* what;
  std::int64_t epoch_ms;
  const char* text;
};

const TimeCase kTimeCases[] = {
    {"the epoch", 0, "1970-01-01T00:00:00.000Z"},
    {"milliseconds kept, not rounded", 1799134488666, "2027-01-05T07:34:48.666Z"},
    {"the last millisecond of a second", 1799134488999, "2027-01-05T07:34:48.999Z"},
    {"a leap day", 951782400000, "2000-02-29T00:00:00.000Z"},
    // 2037: within a 32-bit time_t, which the i386 build has.
    {"the last millisecond of a year", 2145916799999, "2037-12-31T23:59:59.999Z"},
    {"before the epoch: rounded down", -1, "1969-12-31T23:59:59.999Z"},
};

// RFC 3339 in UTC whatever the local zone is: the zone is set to one that
// is neither UTC nor a whole number of hours from it.
TEST(IsoTime, IsRfc3339InUtcWithMilliseconds) {
  const char* before = getenv("TZ");
  std::string saved = before ? before : "";
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  for (const TimeCase& c : kTimeCases) {
    WallClock::time_point when{std::chrono::milliseconds(c.epoch_ms)};
    EXPECT_EQ(iso_time(when), c.text) << c.what;
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace splinkctl
