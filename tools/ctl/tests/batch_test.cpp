#include "batch.h"

#include <gtest/gtest.h>

#include <sstream>

namespace splinkctl {
namespace {

BatchParse parse(const std::string& text) {
  std::istringstream in(text);
  return parse_batch(in);
}

TEST(ParseBatch, OneMessagePerLineSkippingBlanksAndComments) {
  BatchParse batch = parse(
      "# heartbeat-like request\n"
      "02 03 00 00 00 00 04 03 06\n"
      "\n"
      "   \t\n"
      "0x01,0x02,0,0,0,0,aa,bb   # trailing comment\n"
      "#01 02\n"
      "0102000000aabb\r\n"
      "01 00 00 00 00 00");  // last line without newline
  ASSERT_TRUE(batch.ok()) << batch.error;
  ASSERT_EQ(batch.messages.size(), 4u);
  EXPECT_EQ(batch.messages[0].line, 2);
  EXPECT_EQ(batch.messages[0].bytes, (Bytes{2, 3, 0, 0, 0, 0, 4, 3, 6}));
  EXPECT_EQ(batch.messages[1].line, 5);
  EXPECT_EQ(batch.messages[1].bytes, (Bytes{1, 2, 0, 0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(batch.messages[2].line, 7);
  EXPECT_EQ(batch.messages[2].bytes, (Bytes{1, 2, 0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(batch.messages[3].line, 8);
}

TEST(ParseBatch, ABadLineFailsTheWholeBatchAndIsNamed) {
  BatchParse batch = parse("01 02 00 00 00 00 aa bb\n\n01 0g\n02 00 00 00 00 00\n");
  EXPECT_FALSE(batch.ok());
  EXPECT_NE(batch.error.find("line 3"), std::string::npos) << batch.error;
  EXPECT_NE(batch.error.find("'0g'"), std::string::npos) << batch.error;
  EXPECT_TRUE(batch.messages.empty());
}

TEST(ParseBatch, EmptyOrCommentOnlyInputHasNoMessages) {
  for (const char* text : {"", "\n\n", "# nothing\n  # still nothing\n"}) {
    BatchParse batch = parse(text);
    EXPECT_TRUE(batch.ok()) << text;
    EXPECT_TRUE(batch.messages.empty()) << text;
  }
}

}  // namespace
}  // namespace splinkctl
