// The message rules of protocol/message.h on one table of messages
// (message_cases.txt), and every C++ decoder held to them: the C++ layer
// (splink.hpp keeps its own statement, since users build against it alone)
// and the tools' decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <splink.hpp>

#include "common/message.h"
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

TEST(MessageRules, ToolsAgreeWithProtocol) {
  for (const Case& c : cases()) {
    message_cases::Verdict want = message_cases::protocol_verdict(c.bytes);
    std::optional<sptools::MessageView> view = sptools::decode_message(c.bytes);
    // The tools also show a message shorter than it declares, as truncated.
    ASSERT_EQ(view.has_value(), c.bytes.size() >= protocol::kHeaderSize) << c.line;
    if (!view) continue;
    // Eight bytes whose header declares eleven give a view marked truncated, where decode_prefix
    // gives nothing. For such a message want.reset is empty, so the tools must not report a reset
    // either.
    EXPECT_EQ(view->truncated, !want.prefix.has_value()) << c.line;
    EXPECT_EQ(sptools::is_reset_event(*view), want.reset.has_value()) << c.line;
    EXPECT_EQ(sptools::reset_code(*view), want.reset) << c.line;
  }
}

TEST(MessageRules, HeartbeatRequestIsTheOneTheRelaySideAnswers) {
  const auto& request = protocol::kHeartbeatRequest;
  EXPECT_TRUE(sptools::is_heartbeat_request(request));
  // The strict parse also proves the length: 6 + 3 + 0 is the array's nine bytes.
  std::optional<protocol::MessageParts> m = protocol::parse_exact(request);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 2);
  EXPECT_TRUE(std::ranges::equal(m->command, std::array<std::uint8_t, 3>{4, 3, 6}));
  EXPECT_TRUE(m->data.empty());
}

}  // namespace
