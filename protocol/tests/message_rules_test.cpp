// The message rules of protocol/message.h on one table of messages
// (message_cases.txt), and every C++ decoder held to them: the C++ layer
// (splink.hpp keeps its own statement, since users build against it alone)
// and the bounded decoder the tools show replies and requests with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <splink.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "message_cases.h"
#include "protocol/message.h"

namespace protocol = splink::protocol;

namespace {

using message_cases::Case;

// The file is read on the first call and shared by the tests after that. If read_cases throws, the
// static stays uninitialized and the next call tries again.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = message_cases::read_cases(SPLINK_MESSAGE_CASES);
  return table;
}

// The nine head bytes are copied and the tenth is the code, so 0x5a gives 05 03 01 00 00 00 05 02
// 10 5a.
constexpr std::array<std::uint8_t, protocol::kResetEventLength> reset_event(std::uint8_t code) {
  std::array<std::uint8_t, protocol::kResetEventLength> event{};
  std::copy(protocol::kResetEventHead.begin(), protocol::kResetEventHead.end(), event.begin());
  event.back() = code;
  return event;
}

// The fixed messages hold to the rules at compile time already.
constexpr auto kBuiltReset = reset_event(0x5a);
static_assert(protocol::parse_exact(kBuiltReset).has_value());
static_assert(protocol::reset_code(*protocol::parse_exact(kBuiltReset)) == 0x5a);
// The heartbeat also has three command bytes, but its type is 2 and it has no data byte, so it
// yields no code.
static_assert(!protocol::reset_code(*protocol::parse_exact(protocol::kHeartbeatRequest)));

TEST(MessageRules, TheTableIsReadInFull) {
  // A table that silently lost lines would let every agreement test pass.
  ASSERT_GE(cases().size(), 20u);
  // Without a row that has a reset code and one that has no complete message, the tests below
  // would compare only one side of those verdicts.
  EXPECT_TRUE(
      std::ranges::any_of(cases(), [](const Case& c) { return c.expected.reset.has_value(); }));
  EXPECT_TRUE(
      std::ranges::any_of(cases(), [](const Case& c) { return !c.expected.prefix.has_value(); }));
}

TEST(MessageRules, ProtocolGivesEachMessageItsVerdict) {
  for (const Case& c : cases()) {
    message_cases::Verdict got = message_cases::protocol_verdict(c.bytes);
    // The fields are compared one by one so that a failure shows which rule differs.
    EXPECT_EQ(got.exact, c.expected.exact) << c.line;
    EXPECT_EQ(got.prefix, c.expected.prefix) << c.line;
    EXPECT_EQ(got.reset, c.expected.reset) << c.line;
  }
}

TEST(MessageRules, ParsedPartsSplitHeaderCommandAndData) {
  // CommandLength is 2 and DataLength is 3 (low byte first), so the message is 6 + 2 + 3 = 11
  // bytes and the final 0xff lies past its end.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 7, 9, 0x10, 0x20, 0xa, 0xb, 0xc, 0xff};
  std::optional<protocol::MessageParts> m = protocol::decode_prefix(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 1);
  EXPECT_EQ(m->status, 7);
  EXPECT_EQ(m->reserved, 9);
  EXPECT_TRUE(std::ranges::equal(m->command, std::vector<std::uint8_t>{0x10, 0x20}));
  EXPECT_TRUE(std::ranges::equal(m->data, std::vector<std::uint8_t>{0xa, 0xb, 0xc}));
  EXPECT_EQ(m->whole.size(), 11u);
  // Twelve bytes against a declared eleven: the strict parse refuses what decode_prefix accepted,
  // and takes it once the extra byte is cut off.
  EXPECT_FALSE(protocol::parse_exact(bytes));
  EXPECT_TRUE(protocol::parse_exact(std::span(bytes).first(11)));
}

TEST(MessageRules, CppLayerAgreesWithProtocol) {
  for (const Case& c : cases()) {
    // The expected side is computed by the protocol's rules, not taken from the table, so this
    // test is about agreement between the layers.
    message_cases::Verdict want = message_cases::protocol_verdict(c.bytes);
    auto view = splink::MessageView::parse(c.bytes);
    // Must be an ASSERT: past it and the check for an empty view, want.prefix is known to hold a
    // value and can be dereferenced.
    ASSERT_EQ(view.has_value(), want.prefix.has_value()) << c.line;
    if (!view) continue;
    EXPECT_EQ(view->size(), *want.prefix) << c.line;
    EXPECT_EQ(view->is_reset_event(), want.reset.has_value()) << c.line;
    EXPECT_EQ(view->reset_code(), want.reset) << c.line;
    // The event gets the whole buffer, bytes past the declared length included, and must still
    // reach the same reset verdict.
    auto event = splink::Event::from_buffer(c.bytes);
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(event->is_reset(), want.reset.has_value()) << c.line;
    EXPECT_EQ(event->reset_code(), want.reset) << c.line;
  }
}

// present_parts also gives a message shorter than it declares, marked as
// cut short; a message present in full it gives as decode_prefix does, and a
// message cut short is never a reset event.
TEST(MessageRules, PresentPartsAgreeWithProtocol) {
  for (const Case& c : cases()) {
    message_cases::Verdict want = message_cases::protocol_verdict(c.bytes);
    std::optional<protocol::MessageParts> m = protocol::present_parts(c.bytes);
    ASSERT_EQ(m.has_value(), c.bytes.size() >= protocol::kHeaderSize) << c.line;
    if (!m) continue;
    EXPECT_EQ(protocol::is_truncated(*m), !want.prefix.has_value()) << c.line;
    if (want.prefix) {
      EXPECT_EQ(m->whole.size(), *want.prefix) << c.line;
    }
    EXPECT_EQ(protocol::is_reset_event(*m), want.reset.has_value()) << c.line;
    EXPECT_EQ(protocol::reset_code(*m), want.reset) << c.line;
  }
}

std::vector<std::uint8_t> bytes_of(const char* text) {
  std::vector<std::uint8_t> bytes;
  std::istringstream tokens(text);
  for (std::string token; tokens >> token;) message_cases::append_bytes(token, bytes);
  return bytes;
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(MessageRules, PresentPartsHoldWhatIsThereAndNoMore) {
  struct Case {
    const char* bytes;
    const char* command;
    const char* data;
    std::size_t declared;
    bool truncated;
  };
  const Case cases[] = {
      {"01 02 03 00 7e 5a aa bb 01 02 03", "aa bb", "01 02 03", 11, false},
      {"04 01 01 00 00 00 4a 07 ff ff ff", "4a", "07", 8, false},       // a buffer past the reply
      {"01 03 2c 01 00 00 aa*3 55*300", "aa*3", "55*300", 309, false},  // DataLength 300
      {"01 02 03 00 00 00 aa bb 01", "aa bb", "01", 11, true},          // data cut
      {"01 04 00 00 00 00 aa", "aa", "-", 10, true},                    // command cut
      {"01 02 00 00 00 00", "-", "-", 8, true},                         // header only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::uint8_t> bytes = bytes_of(c.bytes);  // the parts point into it
    std::optional<protocol::MessageParts> m = protocol::present_parts(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, bytes[0]);
    EXPECT_EQ(m->status, bytes[4]);
    EXPECT_EQ(m->reserved, bytes[5]);
    EXPECT_EQ(copy_of(m->command), bytes_of(c.command));
    EXPECT_EQ(copy_of(m->data), bytes_of(c.data));
    EXPECT_EQ(protocol::declared_length_of(bytes), c.declared);
    EXPECT_EQ(m->whole.size(), std::min(bytes.size(), c.declared));
    EXPECT_EQ(protocol::is_truncated(*m), c.truncated);
  }
  EXPECT_FALSE(protocol::present_parts(bytes_of("01 02 00 00 00")));
  EXPECT_FALSE(protocol::declared_length_of(bytes_of("01 02 00 00 00")));
  EXPECT_FALSE(protocol::present_parts({}));
}

TEST(MessageRules, HeartbeatRequestIsTheOneTheRelaySideAnswers) {
  struct Case {
    const char* bytes;
    bool heartbeat;
  };
  const Case cases[] = {
      {"02 03 00 00 00 00 04 03 06", true},
      {"02 03 02 00 00 00 04 03 06 aa bb", true},  // whatever data follows
      {"02 03 05 00 00 00 04 03 06 aa", true},     // data cut: the command is whole
      {"03 03 00 00 00 00 04 03 06", false},       // other Type
      {"02 03 00 00 00 00 04 03 07", false},       // other command
      {"02 02 00 00 00 00 04 03", false},          // shorter command
      {"02 04 00 00 00 00 04 03 06 00", false},    // longer command
      {"02 05 00 00 00 00 04 03 06", false},       // command cut after 04 03 06
      {"02 03 00 00 00 00 04 03", false},          // command cut
      {"02 03 00 00 00", false},                   // no whole header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::is_heartbeat_request(bytes_of(c.bytes)), c.heartbeat) << c.bytes;
  }
  std::optional<protocol::MessageParts> m = protocol::parse_exact(protocol::kHeartbeatRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 2);
  EXPECT_TRUE(std::ranges::equal(m->command, std::array<std::uint8_t, 3>{4, 3, 6}));
  EXPECT_TRUE(m->data.empty());
}

}  // namespace
