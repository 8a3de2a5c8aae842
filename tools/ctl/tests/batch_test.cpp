#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "input.h"

namespace splinkctl {
namespace {

BatchParse parse(const std::string& text) { return parse_batch(text); }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
  EXPECT_EQ(batch.messages[0].bytes, (sptools::Bytes{2, 3, 0, 0, 0, 0, 4, 3, 6}));
  EXPECT_EQ(batch.messages[1].line, 5);
  EXPECT_EQ(batch.messages[1].bytes, (sptools::Bytes{1, 2, 0, 0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(batch.messages[2].line, 7);
  EXPECT_EQ(batch.messages[2].bytes, (sptools::Bytes{1, 2, 0, 0, 0, 0xaa, 0xbb}));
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

namespace splinkctl {
namespace {

// The longest request the exchange takes, written the widest way the
// notation reads a byte, must fit in a line.
TEST(BatchCaps, TheLargestRequestInItsWidestNotationFitsOneLine) {
  std::string line = "  ";
  for (int i = 0; i < 4096; ++i) line += "0x1f, ";
  line += "  # the largest frame\n";
  BatchParse batch = parse(line);
  ASSERT_TRUE(batch.ok()) << batch.error.substr(0, 200);
  EXPECT_EQ(batch.messages.at(0).bytes.size(), 4096u);
}

// Each cap at its edge: exactly at the limit passes, one over fails with a
// message naming the cap, and nothing of the batch is kept.
TEST(BatchCaps, EachCapPassesAtItsLimitAndFailsOneOver) {
  const BatchLimits small{.max_line_bytes = 20, .max_lines = 3, .max_bytes = 60};
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"line at the limit", std::string(20, ' ') + "\n01", nullptr},
      {"line one over", "01\n" + std::string(21, ' ') + "\n", "line 2: longer than 20 bytes"},
      {"unterminated line one over", std::string(21, ' '), "line 1: longer than 20 bytes"},
      {"lines at the limit", "01\n\n# c\n", nullptr},
      {"lines at the limit, last unterminated", "01\n\n02", nullptr},
      {"lines one over", "01\n\n\n02\n", "more than 3 lines"},
      {"size at the limit",
       std::string(19, ' ') + "\n" + std::string(19, ' ') + "\n01" + std::string(17, ' ') + "\n",
       nullptr},
      {"size one over",
       std::string(19, ' ') + "\n" + std::string(19, ' ') + "\n01" + std::string(18, ' ') + "\n",
       "longer than 60 bytes"},
  };
  for (const Case& c : cases) {
    BatchParse batch = parse_batch(c.text, small);
    if (c.error == nullptr) {
      EXPECT_TRUE(batch.ok()) << c.what << ": " << batch.error;
      EXPECT_FALSE(batch.messages.empty()) << c.what;
    } else {
      EXPECT_TRUE(has(batch.error, c.error)) << c.what << ": " << batch.error;
      EXPECT_TRUE(batch.messages.empty()) << c.what;
    }
  }
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  void end_input() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// Input arrives in pieces of any size: a line split across reads is one
// line, and a line over the cap is caught before the whole of it is held.
// Each ask whether to stop comes before a wait for input: it writes the
// next piece, so that each read takes one piece.
TEST(ReadBatch, PiecesOfAnySizeReadAsOneText) {
  const std::string text = "01 02 00 00 00 00 aa bb\n# comment\n0x02,0x00,0,0,0,0\n";
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    std::size_t at = 0;
    BatchParse batch = read_batch(pipe.read_end, [&] {
      if (at >= text.size()) {
        pipe.end_input();
        return false;
      }
      std::size_t size = std::min(piece, text.size() - at);
      at += size;
      return write(pipe.write_end, text.data() + at - size, size) != static_cast<ssize_t>(size);
    });
    ASSERT_TRUE(batch.ok()) << piece << ": " << batch.error;
    ASSERT_EQ(batch.messages.size(), 2u) << piece;
    EXPECT_EQ(batch.messages[1].line, 3) << piece;
  }
  Pipe endless;
  ASSERT_GE(endless.read_end, 0);
  std::string zeros(4096, '\0');
  std::size_t written = 0;
  BatchParse batch = read_batch(endless.read_end, [&] {
    ++written;
    return write(endless.write_end, zeros.data(), zeros.size()) != 4096;
  });
  EXPECT_EQ(written, BatchLimits{}.max_line_bytes / zeros.size() + 1) << "one piece past the cap";
  EXPECT_TRUE(has(batch.error, "line 1: longer than")) << batch.error;
}

TEST(ReadBatch, ReadsAPipeToItsEnd) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const std::string text = "01 00 00 00 00 00\n02 00 00 00 00 00";
  ASSERT_EQ(write(pipe.write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  pipe.end_input();
  BatchParse batch = read_batch(pipe.read_end, [] { return false; });
  ASSERT_TRUE(batch.ok()) << batch.error;
  EXPECT_EQ(batch.messages.size(), 2u);
}

// Input that never ends (the writer keeps the pipe open) is left at the
// first stop, with nothing kept; so is input that is still arriving.
TEST(ReadBatch, AStopEndsAReadThatWouldNeverEnd) {
  for (const char* pending : {"", "01 00 00 00 00 00\n01 0"}) {
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    std::string text = pending;
    ASSERT_EQ(write(pipe.write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    int asked = 0;  // the second ask comes after one wait for input
    BatchParse batch = read_batch(pipe.read_end, [&asked] { return ++asked > 1; });
    EXPECT_TRUE(batch.interrupted) << pending;
    EXPECT_FALSE(batch.ok()) << pending;
    EXPECT_TRUE(batch.messages.empty()) << pending;
  }
}

TEST(ReadBatch, AReadErrorIsNamed) {
  int directory = open("/", O_RDONLY);
  ASSERT_GE(directory, 0);
  BatchParse batch = read_batch(directory, [] { return false; });
  close(directory);
  EXPECT_TRUE(has(batch.error, "read error: Is a directory")) << batch.error;
}

}  // namespace
}  // namespace splinkctl
