/*
 * Checks how splinkctl judges a typed request and how it shows a reply, as JSON fields and as one
 * header line. Messages are written as hex text and turned into bytes by one helper. Replies then
 * go through present_parts, whose result both message_json and header_text read, so the two views
 * are tested on the same decoding. Return codes are checked on their own, by number and name.
 */
#include "format.h"

#include <gtest/gtest.h>
#include <splink.h>

#include "common/hex.h"
#include "input.h"

namespace splinkctl {
namespace {

// Keeps the bytes alone and drops whatever else the parse reports, so a mistyped literal shows up
// as a failed expectation further on.
sptools::Bytes hex(std::string_view text) { return sptools::parse_hex(text).bytes; }

TEST(CheckRequest, SortsRequestsIntoFineWarnedAndRefused) {
  struct Case {
    sptools::Bytes bytes;
    bool error, warning;
    const char* mention;  // part of the message, if any
  };
  // The header alone is enough: the two length bytes, low byte first, read 0x0ffa = 4090, and the
  // message must speak of the 4095 limit although no data follows.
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
    // Joined so that one search serves refused and warned cases alike; an empty mention is found
    // in any text.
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
  // The header declares 6 + 3 + 2 = 11 bytes and 8 are there: the command gets the two that remain
  // and the data none, while both lengths stay as declared.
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
  // A number without a known name still gets a text, so rc_name is present either way.
  EXPECT_EQ(rc_json(3)["rc_name"], "RC_UNKNOWN");
}

}  // namespace
}  // namespace splinkctl
