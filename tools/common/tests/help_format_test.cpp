// The help texts' wrapping and width, and what main says about an exception
// that reached it.
#include "common/help_format.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "common/text_wrap.h"
#include "common/unexpected_failure.h"

namespace sptools {
namespace {

// Splits at each newline and keeps whatever follows the last one, even when it is empty: "a\n"
// becomes {"a", ""} and an empty text becomes {""}. So a stray newline at the end of a wrapped
// line shows up as an extra element and fails the comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Each row: a line, the width, and the lines it becomes.
TEST(WrapLine, ContinuationsGoUnderTheTextTheyContinue) {
  struct Case {
    const char* what;
    std::string line;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // In the two --node rows the description starts at column 22 (2 + 17 + 3). At width 44 the first
  // line holds 43 characters, since " of" would make 46, and the rest goes under column 22. At
  // width 40 that column is too far right, so the rest falls back to the indentation of 2.
  const Case cases[] = {
      {"fits", "  --node N   SP node", 40, {"  --node N   SP node"}},
      {"trailing spaces dropped", "a b   ", 3, {"a b"}},
      {"option under its description",
       "  --node N REQUIRED   SP node, 0 to 15, one of the nodes",
       44,
       {"  --node N REQUIRED   SP node, 0 to 15, one", "                      of the nodes"}},
      {"a description too far right goes under the indentation",
       "  --node N REQUIRED   SP node, 0 to 15, one of the nodes",
       40,
       {"  --node N REQUIRED   SP node, 0 to 15,", "  one of the nodes"}},
      {"exit row under its meaning",
       "  10  writing the output failed (a full disk)",
       30,
       {"  10  writing the output", "      failed (a full disk)"}},
      {"prose at its indentation",
       "   one two three four",
       12,
       {"   one two", "   three", "   four"}},
      {"a word longer than the width stays whole",
       "see /a/very/long/path/name and more",
       10,
       {"see", "/a/very/long/path/name", "and more"}},
      {"a gap far right is no column", "x                        y z", 20, {"x", "y z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(wrap_line(c.line, c.width)), c.lines) << c.what;
  }
}

TEST(WrapLines, EveryLineFitsAndNoWordIsLost) {
  std::string text =
      "Usage: splinkctl send [OPTIONS] [HEX...]\n\nOptions:\n"
      "  --as-is                     Send HEX (or the batch's lines) even when the header's "
      "lengths disagree with the bytes given: the exchange then sends as many bytes as the "
      "header says, the missing ones as 00\n";
  // The usage line is exactly 40 characters long, so it fits even the narrowest width unbroken.
  // The comparison of everything before "Options:" below relies on that.
  for (std::size_t width : {40, 60, 80}) {
    std::string wrapped = wrap_lines(text, width);
    for (const std::string& line : lines_of(wrapped)) EXPECT_LE(line.size(), width) << line;
    // Splitting on whitespace ignores line breaks and indentation, the two things wrapping may
    // change. Equal lists therefore mean that no word was lost, repeated, split or moved.
    auto words = [](const std::string& s) {
      std::vector<std::string> found;
      std::istringstream in(s);
      for (std::string w; in >> w;) found.push_back(w);
      return found;
    };
    EXPECT_EQ(words(wrapped), words(text)) << wrapped;
    EXPECT_EQ(wrapped.substr(0, wrapped.find("Options:")), text.substr(0, text.find("Options:")));
  }
}

TEST(HelpWidth, ColumnsThenTheTerminalThen80WithinBounds) {
  struct Case {
    const char* columns;
    std::optional<std::size_t> terminal;
    std::size_t width;
  };
  // A COLUMNS value counts only if the whole of it is a positive number: "70x" is not read as 70,
  // and "0" is treated as unset rather than raised to 40. The terminal's width comes next, then
  // 80. A width that is found is held to 40 through 100, so 20 gives 40 and 300 gives 100.
  const Case cases[] = {
      {nullptr, std::nullopt, 80},
      {nullptr, 72, 72},
      {nullptr, 300, 100},
      {nullptr, 20, 40},
      {"64", 120, 64},
      {"64", std::nullopt, 64},
      {"abc", 90, 90},
      {"", 90, 90},
      {"0", std::nullopt, 80},
      {"70x", std::nullopt, 80},
      {"-5", 50, 50},
      {"1000", 50, 100},
  };
  for (const Case& c : cases) {
    // A null char pointer must not be streamed, so the unset case prints a word instead.
    EXPECT_EQ(help_width(c.columns, c.terminal), c.width)
        << (c.columns ? c.columns : "(unset)") << " " << c.terminal.value_or(0);
  }
}

TEST(UnexpectedFailure, EachKindIsNamedInOneLine) {
  struct Case {
    std::exception_ptr failure;
    const char* error;
    const char* says;
  };
  // Both of the first two are std::system_error, so the error code has to tell them apart: "try
  // again" is what std::thread reports when it cannot start a thread. The thrown int has no
  // what(), so its message ends without a detail.
  const Case cases[] = {
      {std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
       "no_thread", "a thread could not start"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "x")),
       "system_call_failed", "a system call failed: x"},
      {std::make_exception_ptr(std::bad_alloc()), "no_memory", "out of memory"},
      {std::make_exception_ptr(std::runtime_error("odd")), "unexpected",
       "an unexpected failure: odd"},
      {std::make_exception_ptr(42), "unexpected", "an unexpected failure"},
  };
  for (const Case& c : cases) {
    UnexpectedFailure why = unexpected_failure(c.failure);
    EXPECT_STREQ(why.error, c.error);
    // Looks for a fragment because the wording the system adds for an error code differs between
    // platforms.
    EXPECT_NE(why.reason.find(c.says), std::string::npos) << why.reason;
    EXPECT_EQ(why.reason.find('\n'), std::string::npos) << why.reason;
  }
}

}  // namespace
}  // namespace sptools
