// The CLI's pure logic: the exit-status table, escaping, the numbers given
// on the command line, request checks and building, and why a watch ended.
#include <gtest/gtest.h>
#include <splink.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/escape.h"
#include "common/exit_codes.h"
#include "input.h"
#include "watch_end.h"

namespace splinkctl {
namespace {

// Checks the table against itself, then the help text built from it for each tool. A row must show
// up in the help of the tool it is flagged for and stay out of the other's: 7 is listed for ctl
// alone, 9 for sim alone, 13 for both.
TEST(ExitTable, EveryStatusOnceAndEachToolListsItsOwnRows) {
  std::set<int> seen;
  for (const sptools::ExitRow& row : sptools::kExitTable) {
    // insert() returns false in second when the status is already in the set, so a number used by
    // two rows fails here and is printed.
    EXPECT_TRUE(seen.insert(row.status).second) << row.status;
    // A row flagged for neither tool would belong to no help text at all.
    EXPECT_TRUE(row.ctl || row.sim) << row.status;
  }
  std::string ctl = sptools::exit_status_help(sptools::Tool::kCtl);
  std::string sim = sptools::exit_status_help(sptools::Tool::kSim);
  // The leading newline and the padding tie the match to the start of a row, so a 7 inside some
  // other sentence cannot satisfy it.
  EXPECT_NE(ctl.find("\n   7  a reply's Status byte is nonzero"), std::string::npos) << ctl;
  EXPECT_EQ(sim.find("\n   7  "), std::string::npos) << sim;
  EXPECT_NE(sim.find("\n   9  the simulator could not start"), std::string::npos) << sim;
  EXPECT_EQ(ctl.find("\n   9  "), std::string::npos) << ctl;
  // Both tools give a code, not an abort, when they cannot go on.
  for (const std::string& help : {ctl, sim}) {
    EXPECT_NE(help.find("\n  13  the tool could not go on"), std::string::npos) << help;
  }
  for (const std::string& help : {ctl, sim}) {
    size_t start = 0;
    // Each pass measures one line without its newline, so exactly 80 characters still pass. The
    // loop ends at the last newline; text after it would not be measured.
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
  }
}

TEST(Escape, ControlBytesAndBackslashesAreShownNotSent) {
  struct Case {
    std::string in, out;
  };
  // The NUL case needs the explicit length 8, because a std::string built from the bare literal
  // would end at "cut". In the last case c3 a9 is valid UTF-8 for one letter, yet it is escaped
  // byte by byte like the rest.
  const Case cases[] = {
      {"plain text 01 ff", "plain text 01 ff"},      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("cut\0here", 8), "cut\\x00here"}, {"a\\b", "a\\\\b"},
      {"tab\tline\nret\r", "tab\\tline\\nret\\r"},   {"\x7f\x9b\xc3\xa9", "\\x7f\\x9b\\xc3\\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(sptools::escape_text(c.in), c.out);
}

// Every option reads its number by the same rules: the text is the number
// and nothing else, whichever option it is given to.
TEST(Arguments, SecondsAreFinitePlainDecimalsInRange) {
  EXPECT_EQ(parse_seconds("1.5", 0.001).value, 1.5);
  EXPECT_EQ(parse_seconds("1e3", 0.001).value, 1000);
  EXPECT_EQ(parse_seconds(".5", 0).value, 0.5);
  EXPECT_EQ(parse_seconds("0", 0).value, 0);
  // Several of these are texts strtod would take: nan, inf, hex, a leading space or plus. "0" is
  // refused only because the minimum here is 0.001; the line above accepts it with a minimum of 0.
  // "1e999" overflows a double, and "2e9" is finite but above the 1e9 limit.
  const char* refused[] = {"nan", "NaN",  "inf", "-inf", "infinity", "1e999", "",
                           "abc", "1s",   " 1",  "1 ",   " 5 ",      "0",     "-1",
                           "2e9", "0x10", "+1",  "1e",   ".",        "1.2.3"};
  for (const char* text : refused) {
    NumberParse parse = parse_seconds(text, 0.001);
    EXPECT_FALSE(parse.value) << text;
    EXPECT_NE(parse.error.find("expected a number of seconds from 0.001 to 1e+09"),
              std::string::npos)
        << parse.error;
  }
  // Not being finite is named as a reason of its own, in addition to the accepted range checked in
  // the loop.
  EXPECT_NE(parse_seconds("nan", 0.001).error.find("not a finite number"), std::string::npos);
}

// A negative number is a number: refused for its range, not its form.
TEST(Arguments, NegativeNumbersAreOutOfRangeNotMalformed) {
  struct Case {
    const char* text;
    bool seconds;
    const char* reason;
  };
  // Each reason is searched for as a part of the message, so a row may give only the telling
  // fragment. The twenty-digit number does not fit in 64 bits and must still be called out of
  // range, not malformed.
  const Case cases[] = {
      {"-1", true, "'-1' is out of range; expected a number of seconds from 0.001"},
      {"-0.5", true, "'-0.5' is out of range"},
      {"-1e3", true, "'-1e3' is out of range"},
      {"-", true, "'-' is not a number"},
      {"--1", true, "'--1' is not a number"},
      {"-x", true, "'-x' is not a number"},
      {"-1", false, "'-1' is out of range; expected a whole number from 0 to 15"},
      {"-99999999999999999999", false, "is out of range"},
      {"-", false, "'-' is not a whole number"},
      {"-1.5", false, "'-1.5' is not a whole number"},
  };
  for (const Case& c : cases) {
    // The limits passed here are the ones quoted in the table's reasons; change both together.
    NumberParse parse = c.seconds ? parse_seconds(c.text, 0.001) : parse_integer(c.text, 0, 15);
    EXPECT_FALSE(parse.value) << c.text;
    EXPECT_NE(parse.error.find(c.reason), std::string::npos) << parse.error;
  }
  EXPECT_EQ(parse_seconds("-0", 0).value, 0);  // minus zero is zero
}

TEST(Arguments, IntegersAreDecimalDigitsInRange) {
  EXPECT_EQ(parse_integer("15", 0, 15).value, 15);
  EXPECT_EQ(parse_integer("010", 0, 15).value, 10);  // decimal, never octal
  // The last entry overflows 64 bits and must end in the same range message as "16".
  const char* refused[] = {"16", "-1", " 1", "1 ", "0x1", "1.0", "", "+1", "99999999999999999999"};
  for (const char* text : refused) {
    NumberParse parse = parse_integer(text, 0, 15);
    EXPECT_FALSE(parse.value) << text;
    EXPECT_NE(parse.error.find("expected a whole number from 0 to 15"), std::string::npos)
        << parse.error;
  }
}

// Through CLI11 as splinkctl registers them: "010" must reach an int
// option as 10 (CLI11 alone reads it as octal 8), and a space is refused
// by every option alike.
TEST(Arguments, Cli11GetsDecimalsAndRefusesSpaces) {
  auto parse = [](const std::vector<std::string>& words) {
    // A fresh App for each call keeps one parse from affecting the next. The -1 defaults lie
    // outside both accepted ranges, so an option that was never stored cannot pass for a parsed
    // value.
    CLI::App app;
    int node = -1;
    double seconds = -1;
    // transform() may replace the text before CLI11 converts it, which is how "010" becomes 10;
    // check() can only accept or refuse it.
    app.add_option("--node", node)->transform(integer_in(0, 15));
    app.add_option("--min-age", seconds)->check(seconds_from(0));
    // This overload of parse() takes a non-const vector and consumes it, hence the copy.
    std::vector<std::string> args = words;
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
    return std::pair{node, seconds};
  };
  EXPECT_EQ(parse({"--node", "010"}).first, 10);
  EXPECT_EQ(parse({"--min-age", "5"}).second, 5);
  for (const char* spaced : {" 5", "5 "}) {
    // ValidationError comes from the validators; a failed conversion inside CLI11 would throw a
    // different type and fail the test.
    EXPECT_THROW(parse({"--node", spaced}), CLI::ValidationError) << spaced;
    EXPECT_THROW(parse({"--min-age", spaced}), CLI::ValidationError) << spaced;
  }
}

TEST(Request, HeaderLengthsMustAgreeWithTheBytesUnlessAsIs) {
  const sptools::Bytes nine_says_six = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
  // CommandLength is 2 and DataLength 0, so the header claims 6 + 2 + 0 = 8 bytes while 7 are
  // there. The next array adds the eighth and agrees.
  const sptools::Bytes seven_says_eight = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  const sptools::Bytes exact = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01};
  EXPECT_EQ(check_typed_request(nine_says_six, false).error,
            "the header says 6 + CommandLength 0 + DataLength 0 = 6 bytes, but 9 were given; "
            "correct CommandLength/DataLength, let send --type T --command HEX --data HEX fill "
            "them in, or give --as-is to send it anyway (the exchange sends 6 bytes, the extra "
            "ones dropped)");
  EXPECT_NE(check_typed_request(seven_says_eight, false).error.find("the missing ones as 00"),
            std::string::npos);
  // With as-is, a mismatch in either direction turns from an error into a warning.
  for (const sptools::Bytes& bytes : {nine_says_six, seven_says_eight}) {
    RequestVerdict as_is = check_typed_request(bytes, true);
    EXPECT_EQ(as_is.error, "");
    EXPECT_NE(as_is.warning, "");
  }
  EXPECT_EQ(check_typed_request(exact, false).error, "");
  EXPECT_EQ(check_typed_request(exact, false).warning, "");
  // As-is does not help here: three bytes are less than the six-byte header, so there are no
  // complete lengths to compare.
  EXPECT_NE(check_typed_request(sptools::Bytes{1, 2, 3}, true).error, "") << "no header at all";
}

TEST(Request, BuilderFillsInTheHeader) {
  BuiltRequest built = build_request("0x21", "07", "01 02 03");
  EXPECT_EQ(built.error, "");
  EXPECT_EQ(built.bytes, (sptools::Bytes{0x21, 1, 3, 0, 0, 0, 0x07, 1, 2, 3}));
  EXPECT_EQ(build_request("5", "", "").bytes, (sptools::Bytes{5, 0, 0, 0, 0, 0}));
  // Two hex digits make one byte, so this is 300 data bytes. 300 is 0x012c, which needs both
  // length bytes: 2c at index 2 and 01 at index 3.
  sptools::Bytes big = build_request("1", "01", std::string(300 * 2, 'a')).bytes;
  EXPECT_EQ(big[2] | (big[3] << 8), 300) << "DataLength little-endian";
  struct Case {
    std::string type, command, data, error;
  };
  // The size cases sit one past their limits: 256 command bytes against 255, and 6 + 1 + 4089 =
  // 4096 bytes against 4095.
  const Case cases[] = {
      {"0102", "01", "", "--type: '0102' is not one byte in hex (for example 21 or 0x21)"},
      {"zz", "01", "", "--type: 'zz' is not one byte in hex (for example 21 or 0x21)"},
      {"1", "0g", "", "--command: "},
      {"1", "01", "xyz", "--data: "},
      {"1", std::string(256 * 2, 'a'), "", "--command: 256 bytes; CommandLength holds at most 255"},
      {"1", "01", std::string(4089 * 2, 'a'),
       "the message would be 4096 bytes; the exchange accepts at most 4095"},
  };
  for (const Case& c : cases) {
    BuiltRequest refused = build_request(c.type, c.command, c.data);
    EXPECT_TRUE(refused.bytes.empty());
    // Only the start is compared, so "--data: " checks which option is blamed and leaves the rest
    // of the wording free.
    EXPECT_EQ(refused.error.substr(0, c.error.size()), c.error);
  }
}

// What the main thread saw at one wake-up decides the reason printed; the
// reached --count is never hidden by a later signal, and a failure that
// follows a lost relay service is reported as the loss.
TEST(WatchEnd, TheTrueReasonWins) {
  // Together the rows fix the order of precedence: count, signal, lost service, failed output,
  // ended worker, deadline. Each end has two printed names, which differ only for an ended worker
  // and a deadline.
  struct Case {
    const char* name;
    WatchState state;
    std::optional<WatchEnd> end;
    const char* events_name;
    const char* heartbeat_name;
  } cases[] = {
      {"nothing yet", {}, std::nullopt, "", ""},
      {"count reached", {.count_reached = true}, WatchEnd::kCount, "count", "count"},
      {"count reached, then a signal",
       {.count_reached = true, .signal = true},
       WatchEnd::kCount,
       "count",
       "count"},
      {"signal", {.signal = true}, WatchEnd::kSignal, "signal", "signal"},
      {"signal with the relay gone",
       {.signal = true, .service_lost = true},
       WatchEnd::kSignal,
       "signal",
       "signal"},
      {"relay lost",
       {.service_lost = true},
       WatchEnd::kServiceLost,
       "service_lost",
       "service_lost"},
      {"call failed after the relay was lost",
       {.service_lost = true, .worker_ended = true},
       WatchEnd::kServiceLost,
       "service_lost",
       "service_lost"},
      {"output failed",
       {.output_failed = true, .worker_ended = true, .deadline_passed = true},
       WatchEnd::kOutputFailed,
       "output_failed",
       "output_failed"},
      {"output failed after the relay was lost",
       {.service_lost = true, .output_failed = true},
       WatchEnd::kServiceLost,
       "service_lost",
       "service_lost"},
      {"call returned", {.worker_ended = true}, WatchEnd::kWorkerEnded, "error", "loop_returned"},
      {"deadline", {.deadline_passed = true}, WatchEnd::kDeadline, "timeout", "duration"},
      {"deadline and a failure",
       {.worker_ended = true, .deadline_passed = true},
       WatchEnd::kWorkerEnded,
       "error",
       "loop_returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WatchEnd> end = watch_end(c.state);
    ASSERT_EQ(end, c.end);
    // While nothing has ended the watch there is no name to ask for, so the empty strings of the
    // first row are not compared.
    if (!end) continue;
    EXPECT_STREQ(watch_end_name(*end, false), c.events_name);
    EXPECT_STREQ(watch_end_name(*end, true), c.heartbeat_name);
  }
}

}  // namespace
}  // namespace splinkctl
