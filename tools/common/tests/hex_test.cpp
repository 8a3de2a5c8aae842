/*
 * Checks the conversion between bytes and hex text in both directions. parse_hex turns one text or
 * a list of arguments into either bytes or an error that quotes the offending piece, while to_hex,
 * hex_byte, bytes_text and hex_dump format bytes for output. Most checks run over tables of input
 * and expected result, and a round trip over all 256 byte values ties parser and formatter
 * together.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sptools {
namespace {

struct GoodCase {
  std::vector<std::string> tokens;
  Bytes expected;
};

TEST(ParseHex, AcceptsEveryNotation) {
  // A single digit is a whole byte, so "f" gives 0x0f and "4" gives 4, while a longer run is read
  // in pairs, so "0102" gives 01 02. One argument may hold several pieces, split at blanks, commas
  // or colons. No input at all is a success with no bytes, not an error.
  const std::vector<GoodCase> cases = {
      {{"0x1f"}, {0x1f}},
      {{"1f"}, {0x1f}},
      {{"0X1F"}, {0x1f}},
      {{"f"}, {0x0f}},
      {{"0xA"}, {0x0a}},
      {{"01", "02", "00", "00", "00", "00", "aa", "bb"}, {1, 2, 0, 0, 0, 0, 0xaa, 0xbb}},
      {{"0102000000aabb"}, {1, 2, 0, 0, 0, 0xaa, 0xbb}},
      {{"0x0102"}, {1, 2}},
      {{"01 02\taa"}, {1, 2, 0xaa}},  // one quoted argument
      {{"0x01,0x02,ff"}, {1, 2, 0xff}},
      {{"0102", "0x03", "4"}, {1, 2, 3, 4}},  // mixed
      {{"05:02:ff"}, {5, 2, 0xff}},           // colons, as a MAC-style dump
      {{"0A 0b", "FF"}, {0x0a, 0x0b, 0xff}},  // either case
      {{"  "}, {}},
      {{}, {}},
  };
  for (const GoodCase& c : cases) {
    HexParse parsed = parse_hex(std::span<const std::string>(c.tokens));
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(c.tokens) << ": " << parsed.error;
    EXPECT_EQ(parsed.bytes, c.expected) << ::testing::PrintToString(c.tokens);
  }
}

TEST(ParseHex, RefusesBadInputAndNamesThePiece) {
  // The expected text includes the quotes, so the message must name exactly the failing piece: for
  // "01:0g" it is '0g', not the whole argument. An odd run such as "abc" is refused, since it
  // could be split as a bc or ab c.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x", "'0x'"},        // prefix without digits
      {"1g", "'1g'"},        // not a hex digit
      {"abc", "'abc'"},      // odd run of pairs
      {"0x123", "'0x123'"},  // odd after the prefix
      {"01 zz 02", "'zz'"},  // the bad piece among good ones
      {"-1", "'-1'"},       {"0x1f0x20", "'0x1f0x20'"},
      {"01:0g", "'0g'"},  // colons separate like spaces
  };
  for (const auto& [text, piece] : cases) {
    HexParse parsed = parse_hex(std::string_view(text));
    EXPECT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error.find(piece), std::string::npos) << text << ": " << parsed.error;
    // A failed parse hands back no bytes, so the good pieces before the bad one cannot be taken
    // for a complete result.
    EXPECT_TRUE(parsed.bytes.empty()) << text;
  }
}

TEST(ParseHex, ABadTokenFailsTheWholeList) {
  std::vector<std::string> tokens = {"01", "02", "xyz"};
  HexParse parsed = parse_hex(std::span<const std::string>(tokens));
  EXPECT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.bytes.empty());
}

TEST(ToHex, FormatsLowercasePairsWithTheSeparator) {
  Bytes bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "00 0f a5 ff");
  EXPECT_EQ(to_hex(bytes, ""), "000fa5ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
}

TEST(ToHex, RoundTripsThroughParse) {
  Bytes bytes;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(parse_hex(to_hex(bytes, "")).bytes, bytes);
  EXPECT_EQ(parse_hex(to_hex(bytes, " ")).bytes, bytes);
}

// Two digits always, lower case: "0x0a", not "0xa" or "0xA".
TEST(HexByte, IsAPaddedLowercaseLiteral) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x00, "0x00"}, {0x0a, "0x0a"}, {0x1f, "0x1f"}, {0xff, "0xff"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(hex_byte(value), text);
}

// No bytes still print as one word, so a line keeps its shape.
TEST(BytesText, PairsOrADashForNone) {
  const struct {
    Bytes bytes;
    const char* separator;
    const char* text;
  } cases[] = {
      {{}, " ", "-"},     {{}, "", "-"}, {{0xaa, 0x0b}, " ", "aa 0b"}, {{0xaa, 0x0b}, "", "aa0b"},
      {{0x00}, "", "00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_text(c.bytes, c.separator), c.text) << to_hex(c.bytes);
  }
  EXPECT_EQ(bytes_text(Bytes{1, 2}), "01 02");  // spaced unless told otherwise
}

TEST(HexDump, ShowsOffsetsHexAndPrintableText) {
  Bytes bytes = {'a', 'b', 0x00, 0x7f};
  // Fourteen more bytes, 0x30 to 0x3d, make 18: one full row of 16 and a second of 2 at offset
  // 0010. The short row is padded so that its text column lines up, and 0x00 and 0x7f appear as
  // dots.
  for (int i = 0; i < 14; ++i) bytes.push_back(static_cast<std::uint8_t>(0x30 + i));
  std::string dump = hex_dump(bytes, "> ");
  EXPECT_EQ(dump,
            "> 0000  61 62 00 7f 30 31 32 33 34 35 36 37 38 39 3a 3b  ab..0123456789:;\n"
            "> 0010  3c 3d                                            <=\n");
}

}  // namespace
}  // namespace sptools
