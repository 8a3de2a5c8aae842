// The response file's schema: what is accepted, and for each fault the entry
// and the field named in plain words.
#include "responses.h"

#include <gtest/gtest.h>

#include "splink.h"

namespace sprelay {
namespace {

// Runs the parser on the text and returns the wording of its ResponseFileError, so a test can
// compare the whole message. Only that type is caught; another exception leaves the helper and
// fails the test that called it.
std::string refusal(const std::string& text) {
  try {
    parse_responses(text);
  } catch (const ResponseFileError& error) {
    return error.what();
  }
  // Matches none of the expected messages, so a faulty file that parses shows up as a mismatch.
  return "(accepted)";
}

TEST(ResponseFile, AcceptsEntriesWithAndWithoutTheOptionalKeys) {
  // The second entry writes its command without a space and carries the largest node and status
  // allowed, 15 and 2147483647, the top of int32_t.
  std::vector<CannedReply> replies = parse_responses(R"({"replies": [
      {"command": "01 02", "reply": "05 02 01 00 00 00 01 02 ff", "status": 0},
      {"node": 15, "command": "0102", "reply": "05 02 01 00 00 00 01 02 ee", "status": 2147483647}
  ]})");
  // ASSERT ends the test here on a wrong count, before the indexing below could read past the
  // vector.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].node.has_value());
  EXPECT_EQ(replies[0].command, (sptools::Bytes{1, 2}));
  EXPECT_EQ(replies[0].reply.size(), 9u);
  EXPECT_EQ(replies[1].node, 15);
  EXPECT_EQ(replies[1].status, 2147483647);
}

TEST(ResponseFile, RefusesEachFaultNamingTheEntryAndTheField) {
  // Valid keys without the braces, so a case can append one more key and that key is the only
  // fault in the entry.
  const std::string good = R"("command": "01", "reply": "05 01 00 00 00 00 01")";
  struct Case {
    std::string text;
    std::string message;
  };
  // Entries count from 1, so a fault after one good entry is reported as entry 2. The status
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits before the range check. The
  // last text is 13 bytes long and stops inside the list, hence the error at byte 14.
  const Case cases[] = {
      {R"({"replies": [{)" + good + R"(, "stauts": 3}]})",
       R"(entry 1: unknown key "stauts" (did you mean "status"?))"},
      {R"({"replies": [{)" + good + "}, {" + good + R"(, "nod": 1}]})",
       R"(entry 2: unknown key "nod" (did you mean "node"?))"},
      {R"({"replies": [{)" + good + R"(, "colour": 1}]})",
       R"(entry 1: unknown key "colour" (the keys are command, reply, status and node))"},
      {R"({"replies": [{)" + good + "}, {" + good + R"(, "status": 1, "status": 2}]})",
       R"(entry 2: key "status" given twice)"},
      {R"({"replies": [{)" + good + R"(}], "replies": []})", R"(key "replies" given twice)"},
      {R"({"replies": [{)" + good + R"(, "status": -1}]})",
       R"(entry 1: "status" must be a whole number from 0 to 2147483647, not -1)"},
      {R"({"replies": [{)" + good + R"(, "status": 1.5}]})",
       R"(entry 1: "status" must be a whole number from 0 to 2147483647, not 1.5)"},
      {R"({"replies": [{)" + good + R"(, "status": 1e10}]})",
       R"(entry 1: "status" must be a whole number from 0 to 2147483647, not 10000000000.0)"},
      {R"({"replies": [{)" + good + R"(, "status": 4294967296}]})",
       R"(entry 1: "status" must be a whole number from 0 to 2147483647, not 4294967296)"},
      {R"({"replies": [{)" + good + R"(, "status": "3"}]})",
       R"(entry 1: "status" must be a whole number from 0 to 2147483647, not "3")"},
      {R"({"replies": [{)" + good + R"(, "node": 16}]})",
       R"(entry 1: "node" must be a whole number from 0 to 15, not 16)"},
      {R"({"replies": [{"reply": "05 01 00 00 00 00 01"}]})", R"(entry 1: "command" is missing)"},
      {R"({"replies": [{"command": "01", "reply": "zz"}]})",
       R"(entry 1: "reply" must be a string of hex bytes ("01 02"), not "zz": 'zz': not a hex byte)"},
      {R"({"replies": [{"command": "01", "reply": ""}]})",
       R"(entry 1: "reply" must hold 1 to 4262 bytes, not 0)"},
      {R"({"replies": [3]})", R"(entry 1: must be an object {"command": ..., "reply": ...})"},
      {R"({"replies": {}})", R"("replies" must be a list [...] of entries)"},
      {R"({"replies": []})", R"("replies" holds no entries)"},
      {R"({"replys": []})", R"(the file must hold one object, {"replies": [...]})"},
      {R"({"replies": [{)" + good + R"(}], "extra": 1})",
       R"(unknown key "extra" (the only key is replies))"},
      {R"({"replies": [)", R"(not valid JSON (at byte 14))"},
  };
  // EXPECT carries on after a mismatch, and the streamed text tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(ResponseFile, TakesTheLargestReply) {
  std::string reply;
  // Each "ab" is two hex digits for one byte, so 4262 bytes take 8524 characters.
  for (size_t i = 0; i < SPLINK_MAX_REPLY_LENGTH; ++i) reply += "ab";
  EXPECT_EQ(parse_responses(R"({"replies": [{"command": "01", "reply": ")" + reply + "\"}]}")
                .at(0)
                .reply.size(),
            SPLINK_MAX_REPLY_LENGTH);
  // One byte more is refused. The numbers are spelled out, so a change to SPLINK_MAX_REPLY_LENGTH
  // fails here until the text is updated.
  EXPECT_EQ(refusal(R"({"replies": [{"command": "01", "reply": ")" + reply + "ab\"}]}"),
            R"(entry 1: "reply" must hold 1 to 4262 bytes, not 4263)");
}

}  // namespace
}  // namespace sprelay
