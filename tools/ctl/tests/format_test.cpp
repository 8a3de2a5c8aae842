#include "format.h"

#include <gtest/gtest.h>
#include <splink.h>

#include "common/escape.h"
#include "common/hex.h"
#include "input.h"

namespace splinkctl {
namespace {

sptools::Bytes hex(std::string_view text) { return sptools::parse_hex(text).bytes; }

TEST(CheckRequest, SortsRequestsIntoFineWarnedAndRefused) {
  struct Case {
    sptools::Bytes bytes;
    bool error, warning;
    const char* mention;  // part of the message, if any
  };
  sptools::Bytes too_long(6, 0);
  too_long[2] = 0xfa;  // DataLength 4090: 4096 bytes in all
  too_long[3] = 0x0f;
  sptools::Bytes longest(6 + 4089, 0);
  longest[2] = 0xf9;  // DataLength 4089: 4095 bytes, the most the exchange takes
  longest[3] = 0x0f;
  const std::vector<Case> cases = {
      {hex("01 02 00 00 00 00 aa bb"), false, false, ""},
      {longest, false, false, ""},
      {hex("01 02 00 00 00"), true, false, "got 5"},
      {{}, true, false, "got 0"},
      {hex("01 02 00 00 00 00 aa"), false, true, "missing bytes as 00"},
      {hex("01 00 00 00 00 00 aa"), false, true, "extra bytes dropped"},
      {too_long, false, true, "4095"},
  };
  for (const Case& c : cases) {
    RequestVerdict check = check_typed_request(c.bytes, true);
    std::string text = check.error + check.warning;
    EXPECT_EQ(!check.error.empty(), c.error) << sptools::to_hex(c.bytes) << ": " << text;
    EXPECT_EQ(!check.warning.empty(), c.warning) << sptools::to_hex(c.bytes) << ": " << text;
    EXPECT_NE(text.find(c.mention), std::string::npos) << text;
  }
}

TEST(MessageJson, CarriesTheDecodedFieldsAndTheBytes) {
  sptools::Bytes bytes = hex("04 02 01 00 03 00 4a 01 07");
  Json j = message_json(*splink::protocol::present_parts(bytes));
  EXPECT_EQ(j["type"], 4);
  EXPECT_EQ(j["command_length"], 2);
  EXPECT_EQ(j["data_length"], 1);
  EXPECT_EQ(j["status"], 3);
  EXPECT_EQ(j["command"], "4a01");
  EXPECT_EQ(j["data"], "07");
  EXPECT_EQ(j["hex"],
            "040201000300"
            "4a0107");
  EXPECT_EQ(j["length"], 9);
  EXPECT_EQ(j["declared_length"], 9);
  EXPECT_EQ(j["truncated"], false);
}

TEST(MessageJson, KeepsTheHeaderLengthsOfACutReply) {
  sptools::Bytes bytes = hex("04 03 02 00 00 00 4a 01");
  Json j = message_json(*splink::protocol::present_parts(bytes));
  EXPECT_EQ(j["command_length"], 3);
  EXPECT_EQ(j["data_length"], 2);
  EXPECT_EQ(j["command"], "4a01");
  EXPECT_EQ(j["data"], "");
  EXPECT_EQ(j["length"], 8);
  EXPECT_EQ(j["declared_length"], 11);
  EXPECT_EQ(j["truncated"], true);
}

TEST(HeaderText, NamesTheFieldsAndACutReply) {
  EXPECT_EQ(header_text(*splink::protocol::present_parts(hex("04 02 01 00 03 00 4a 01 07"))),
            "Type 0x04  CommandLength 2  DataLength 1  Status 0x03  reserved 0x00");
  std::string cut = header_text(*splink::protocol::present_parts(hex("04 02 01 00 00 00 4a")));
  EXPECT_NE(cut.find("truncated: 7 of 9 bytes"), std::string::npos) << cut;
}

TEST(RcJson, NamesTheCode) {
  EXPECT_EQ(rc_json(RC_HB_FAILED), (Json{{"rc", 17}, {"rc_name", "RC_HB_FAILED"}}));
  EXPECT_EQ(rc_json(3)["rc_name"], "RC_UNKNOWN");
}

}  // namespace
}  // namespace splinkctl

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

}  // namespace
}  // namespace splinkctl
