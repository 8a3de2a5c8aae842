/*
 * Checks how a flat byte buffer is read as a message and how messages and frames are built. The
 * layout held to is a six-byte header (type, command length, two bytes of data length, status,
 * reserved), then command, then data. Decoding yields a view into the caller's buffer, and the
 * reset checks work on that view, while the heartbeat check takes raw bytes. Building is tested
 * both against literal bytes and by decoding the result again.
 */
#include "common/message.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hex.h"

namespace sptools {
namespace {

// Drops the parse error, so a mistyped literal turns into an empty buffer and shows up only as a
// failed expectation in the test using it.
Bytes hex(std::string_view text) { return parse_hex(text).bytes; }

TEST(DecodeMessage, SplitsHeaderCommandAndData) {
  // The two lengths differ, so a decoder that swapped them would fail; 6 + 2 + 3 gives the 11
  // bytes declared.
  Bytes bytes = hex("01 02 03 00 7e 5a  aa bb  01 02 03");
  std::optional<MessageView> m = decode_message(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 0x01);
  EXPECT_EQ(m->command_length, 2);
  EXPECT_EQ(m->data_length, 3);
  EXPECT_EQ(m->status, 0x7e);
  EXPECT_EQ(m->reserved, 0x5a);
  EXPECT_EQ(Bytes(m->command.begin(), m->command.end()), hex("aa bb"));
  EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), hex("01 02 03"));
  EXPECT_EQ(m->declared_length, 11u);
  EXPECT_EQ(m->whole.size(), 11u);
  EXPECT_FALSE(m->truncated);
}

TEST(DecodeMessage, DataLengthIsLittleEndian) {
  Bytes bytes(6 + 3 + 300, 0);
  bytes[1] = 3;
  // Low byte first: 0x2c + 0x01 * 256 = 300, and with header and command 6 + 3 + 300 = 309.
  bytes[2] = 0x2c;
  bytes[3] = 0x01;
  std::optional<MessageView> m = decode_message(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data_length, 300);
  EXPECT_EQ(m->declared_length, 309u);
  EXPECT_EQ(m->data.size(), 300u);
  EXPECT_EQ(declared_length(bytes), 309u);
}

TEST(DecodeMessage, IgnoresBytesPastTheDeclaredLength) {
  // A reply buffer is larger than the reply; the rest is not part of it.
  Bytes buffer = hex("04 01 01 00 00 00 4a 07 ff ff ff");
  std::optional<MessageView> m = decode_message(buffer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->whole.size(), 8u);
  EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), hex("07"));
}

TEST(DecodeMessage, MarksAMessageCutShort) {
  struct Case {
    const char* bytes;
    std::size_t command, data;
  };
  // The first row declares two command and three data bytes but holds nine bytes in all, so the
  // command is whole and one data byte is left.
  const std::vector<Case> cases = {
      {"01 02 03 00 00 00 aa bb 01", 2, 1},  // data cut
      {"01 04 00 00 00 00 aa", 1, 0},        // command cut
      {"01 02 00 00 00 00", 0, 0},           // header only
  };
  for (const Case& c : cases) {
    Bytes bytes = hex(c.bytes);  // the view points into it
    std::optional<MessageView> m = decode_message(bytes);
    ASSERT_TRUE(m) << c.bytes;
    EXPECT_TRUE(m->truncated) << c.bytes;
    EXPECT_EQ(m->command.size(), c.command) << c.bytes;
    EXPECT_EQ(m->data.size(), c.data) << c.bytes;
  }
}

TEST(DecodeMessage, NeedsTheWholeHeader) {
  // Five bytes, one short of a header. A view into this temporary would dangle after the
  // statement, so only its absence is tested.
  EXPECT_FALSE(decode_message(hex("01 02 00 00 00")));
  EXPECT_FALSE(declared_length(hex("01 02 00 00 00")));
  EXPECT_FALSE(decode_message(Bytes{}));
}

TEST(ResetEvent, RecognisesOnlyTheLibrarysResetMessage) {
  struct Case {
    const char* bytes;
    bool reset;
  };
  // A match needs type 05, the command 05 02 10 and exactly one data byte that is really there.
  // The 15-byte row declares only 6 + 3 + 1 = 10, so its trailing zeros do not count.
  const std::vector<Case> cases = {
      {"05 03 01 00 00 00 05 02 10 07 00 00 00 00 00", true},  // as delivered, 15 bytes
      {"05 03 01 00 00 00 05 02 10 00", true},                 // code 0
      {"04 03 01 00 00 00 05 02 10 07", false},                // other Type
      {"05 03 01 00 00 00 05 02 11 07", false},                // other command
      {"05 02 01 00 00 00 05 02 07", false},                   // shorter command
      {"05 04 01 00 00 00 05 02 10 00 07", false},             // longer command
      {"05 03 02 00 00 00 05 02 10 07 08", false},             // two data bytes
      {"05 03 00 00 00 00 05 02 10", false},                   // no data byte
      {"05 03 01 00 00 00 05 02 10", false},                   // code byte missing (truncated)
  };
  for (const Case& c : cases) {
    Bytes bytes = hex(c.bytes);
    std::optional<MessageView> m = decode_message(bytes);
    ASSERT_TRUE(m) << c.bytes;
    EXPECT_EQ(is_reset_event(*m), c.reset) << c.bytes;
    // Compares presence, not value: code 0 is a valid code and must not read as "no code".
    EXPECT_EQ(reset_code(*m).has_value(), c.reset) << c.bytes;
  }
}

TEST(ResetEvent, CodeIsTheDataByte) {
  Bytes bytes = hex("05 03 01 00 00 00 05 02 10 34 00 00 00 00 00");
  std::optional<MessageView> m = decode_message(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(reset_code(*m), 0x34);
}

TEST(HeartbeatRequest, IsType2WithCommand436) {
  EXPECT_TRUE(is_heartbeat_request(hex("02 03 00 00 00 00 04 03 06")));
  EXPECT_FALSE(is_heartbeat_request(hex("03 03 00 00 00 00 04 03 06")));  // other Type
  EXPECT_FALSE(is_heartbeat_request(hex("02 03 00 00 00 00 04 03 07")));  // other command
  EXPECT_FALSE(is_heartbeat_request(hex("02 02 00 00 00 00 04 03")));     // shorter command
  EXPECT_FALSE(is_heartbeat_request(hex("02 03 00 00 00")));              // no whole header
}

TEST(MakeMessage, FillsTheHeaderFromTheParts) {
  // 300 is 0x012c, so both data length bytes are non-zero and their order is visible in the
  // header.
  Bytes data(300, 0x77);
  Bytes message = make_message(0x21, hex("0a 0b"), data, 0x5a);
  ASSERT_EQ(message.size(), 6u + 2 + 300);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 8), hex("21 02 2c 01 5a 00 0a 0b"));
  std::optional<MessageView> m = decode_message(message);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->truncated);
  EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), data);
}

TEST(FrameOf, AddsBigEndianLengthAndCheckByte) {
  // The length counts the check byte: 9 + 1 = 0x0a. The check byte brings the message's sum to
  // zero modulo 256, leaving the length out: the bytes add up to 0x12, and 0x100 - 0x12 = 0xee.
  EXPECT_EQ(frame_of(hex("02 03 00 00 00 00 04 03 06")),
            hex("00 0a 02 03 00 00 00 00 04 03 06 ee"));
  Bytes sums_to_zero = frame_of(hex("80 80"));  // the check byte of a zero sum is 0
  EXPECT_EQ(sums_to_zero, hex("00 03 80 80 00"));
  // 299 + 1 = 300 = 0x012c fills both length bytes, high byte first, unlike the data length inside
  // a message.
  Bytes long_message(299, 1);
  Bytes frame = frame_of(long_message);
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[1], 0x2c);
  EXPECT_EQ(frame.back(), static_cast<std::uint8_t>(256 - 299 % 256));
}

}  // namespace
}  // namespace sptools
