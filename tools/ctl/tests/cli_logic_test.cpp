// The CLI's pure logic: the exit-status table, escaping, durations, request
// checks and building, failure diagnosis, and the wait model behind the
// pre-check, --wait-limit and the progress lines, and why a watch ended.
#include <gtest/gtest.h>
#include <splink.h>

#include <cmath>
#include <set>

#include "arguments.h"
#include "common/escape.h"
#include "common/exit_codes.h"
#include "diagnosis.h"
#include "progress.h"
#include "request.h"
#include "wait_model.h"
#include "watch_end.h"

namespace splinkctl {
namespace {

TEST(ExitTable, EveryStatusOnceAndEachToolListsItsOwnRows) {
  std::set<int> seen;
  for (const sptools::ExitRow& row : sptools::kExitTable) {
    EXPECT_TRUE(seen.insert(row.status).second) << row.status;
    EXPECT_TRUE(row.ctl || row.sim) << row.status;
  }
  std::string ctl = sptools::exit_status_help(sptools::Tool::kCtl);
  std::string sim = sptools::exit_status_help(sptools::Tool::kSim);
  EXPECT_NE(ctl.find("\n  7  a reply's Status byte is nonzero"), std::string::npos) << ctl;
  EXPECT_EQ(sim.find("\n  7  "), std::string::npos) << sim;
  EXPECT_NE(sim.find("\n  9  the simulator could not start"), std::string::npos) << sim;
  EXPECT_EQ(ctl.find("\n  9  "), std::string::npos) << ctl;
  for (const std::string& help : {ctl, sim}) {
    size_t start = 0;
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
  }
}

TEST(Escape, ControlBytesAndBackslashesAreShownNotSent) {
  struct Case {
    std::string in, out;
  };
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
  EXPECT_NE(parse_seconds("nan", 0.001).error.find("not a finite number"), std::string::npos);
}

TEST(Arguments, IntegersAreDecimalDigitsInRange) {
  EXPECT_EQ(parse_integer("15", 0, 15).value, 15);
  EXPECT_EQ(parse_integer("010", 0, 15).value, 10);  // decimal, never octal
  const char* refused[] = {"16", "-1", " 1", "1 ", "0x1", "1.0", "", "+1", "99999999999999999999"};
  for (const char* text : refused) {
    NumberParse parse = parse_integer(text, 0, 15);
    EXPECT_FALSE(parse.value) << text;
    EXPECT_NE(parse.error.find("expected a whole number from 0 to 15"), std::string::npos)
        << parse.error;
  }
}

// The validators CLI11 runs give the converted text: "010" must reach the
// int option as 10.
TEST(Arguments, ValidatorsHandCli11TheDecimalText) {
  std::string text = "010";
  EXPECT_EQ(integer_in(0, 15)(text), "");
  EXPECT_EQ(text, "10");
  std::string spaced = " 5";
  EXPECT_NE(seconds_from(0)(spaced), "");
}

TEST(Request, HeaderLengthsMustAgreeWithTheBytesUnlessAsIs) {
  const sptools::Bytes nine_says_six = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
  const sptools::Bytes seven_says_eight = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  const sptools::Bytes exact = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01};
  EXPECT_EQ(check_typed_request(nine_says_six, false).error,
            "the header says 6 + CommandLength 0 + DataLength 0 = 6 bytes, but 9 were given; "
            "correct CommandLength/DataLength, let send --type T --command HEX --data HEX fill "
            "them in, or give --as-is to send it anyway (the exchange sends 6 bytes, the extra "
            "ones dropped)");
  EXPECT_NE(check_typed_request(seven_says_eight, false).error.find("the missing ones as 00"),
            std::string::npos);
  for (const sptools::Bytes& bytes : {nine_says_six, seven_says_eight}) {
    RequestVerdict as_is = check_typed_request(bytes, true);
    EXPECT_EQ(as_is.error, "");
    EXPECT_NE(as_is.warning, "");
  }
  EXPECT_EQ(check_typed_request(exact, false).error, "");
  EXPECT_EQ(check_typed_request(exact, false).warning, "");
  EXPECT_NE(check_typed_request(sptools::Bytes{1, 2, 3}, true).error, "") << "no header at all";
}

TEST(Request, BuilderFillsInTheHeader) {
  BuiltRequest built = build_request("0x21", "07", "01 02 03");
  EXPECT_EQ(built.error, "");
  EXPECT_EQ(built.bytes, (sptools::Bytes{0x21, 1, 3, 0, 0, 0, 0x07, 1, 2, 3}));
  EXPECT_EQ(build_request("5", "", "").bytes, (sptools::Bytes{5, 0, 0, 0, 0, 0}));
  sptools::Bytes big = build_request("1", "01", std::string(300 * 2, 'a')).bytes;
  EXPECT_EQ(big[2] | (big[3] << 8), 300) << "DataLength little-endian";
  struct Case {
    std::string type, command, data, error;
  };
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
    EXPECT_EQ(refused.error.substr(0, c.error.size()), c.error);
  }
}

TEST(Diagnosis, FiveRefusalsAreToldApartFromAServiceThatNeverAnswers) {
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, 3}),
            "the SP refused 5 times (last status 3); the library declared a reset; the relay "
            "service must clear it");
  EXPECT_NE(explain_exchange({RC_TIMEOUT, 0, 1, 22}).find("(last status 22)"), std::string::npos);
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 0, 3}), "") << "no reset declared: no answer";
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 1, 1, 3}), "") << "the reset was there before";
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, std::nullopt}), "");
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, -1}), "") << "never answered";
  EXPECT_EQ(explain_exchange({RC_SUCCESS, 0, 1, 3}), "");
  EXPECT_EQ(attempt_note(22),
            "the SP's last answer was status 22: busy, the library pauses 5 s and tries again "
            "(5 attempts in all)");
  EXPECT_EQ(attempt_note(3),
            "the SP's last answer was status 3: a failure, the library tries again (5 attempts "
            "in all)");
  for (std::optional<std::int32_t> none : {std::optional<std::int32_t>{}, {0}, {-1}}) {
    EXPECT_EQ(attempt_note(none), "");
  }
  EXPECT_EQ(reply_status_failure(0), "");
  EXPECT_EQ(reply_status_failure(0xc1), "the SP answered with Status 0xc1");
}

Findings healthy() {
  Findings f;
  f.segment = Findings::Segment::kPresent;
  f.service = Findings::Service::kAlive;
  f.service_pid = 42;
  f.sp_count = 2;
  f.node = 0;
  f.node_state = 1;
  f.lock_holders = std::vector<int>{};
  return f;
}

// The library's waits as protocol/budgets.h states and totals them; the
// predictions are checked against these, not against the CLI's own copies.
namespace pb = splink::protocol;
constexpr double kReadinessS = pb::kReadinessWaitSeconds;
constexpr double kExchangeReadinessS = pb::kExchangeReadinessRounds * pb::kWaitPauseSeconds;
constexpr double kLockS = pb::kLockWaitSeconds;
// An open whose node is not ready spends its whole budget but the lock.
constexpr double kOpenNodeS = pb::kOpenSeconds - pb::kLockWaitSeconds;
constexpr double kEventsNodeS = pb::kEventNodePauses * pb::kWaitPauseSeconds;
constexpr double kReplyPollS = pb::kReplyPollSeconds;

TEST(WaitModel, HealthyServiceMeansNoWait) {
  for (Call call : {Call::kOpen, Call::kExchange, Call::kEvents, Call::kHeartbeat, Call::kClose}) {
    Prediction p = predict(call, healthy());
    EXPECT_FALSE(p.will_wait()) << call_name(call);
    EXPECT_TRUE(p.causes.empty()) << call_name(call);
  }
}

TEST(WaitModel, EachFindingGivesItsWaitAndCause) {
  struct Case {
    const char* name;
    Call call;
    std::function<void(Findings&)> change;
    double seconds;
    std::string cause;  // the start of the first cause
  };
  const Case cases[] = {
      {"no segment", Call::kOpen,
       [](Findings& f) {
         f = Findings{};
         f.node = 0;
       },
       kReadinessS, "no relay-service segment exists"},
      {"service gone", Call::kEvents,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.sp_count = 0;
       },
       kReadinessS, "the relay service is not running: ServicePid 42 is not a live process"},
      {"service gone, exchange", Call::kExchange,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.sp_count = 0;
       },
       kExchangeReadinessS, "the relay service is not running"},
      {"crashed, words still ready", Call::kExchange,
       [](Findings& f) { f.service = Findings::Service::kGone; }, kReplyPollS,
       "the relay service is not running"},
      {"reset", Call::kHeartbeat, [](Findings& f) { f.reset_in_progress = 1; }, kReadinessS,
       "a reset is in progress (ResetInProgress 1): the relay service must clear it"},
      {"node without SP", Call::kOpen,
       [](Findings& f) {
         f.node = 5;
         f.node_state = 0;
       },
       kOpenNodeS, "node 5 has no SP (State 0; SpCount is 2)"},
      {"node 16", Call::kOpen,
       [](Findings& f) {
         f.node = 16;
         f.node_state.reset();
       },
       0, "node 16 does not exist"},
      {"node without SP, events", Call::kEvents, [](Findings& f) { f.node_state = 0; }, 0,
       "node 0 has no SP"},
      {"node not ready, events", Call::kEvents, [](Findings& f) { f.node_state = 2; }, kEventsNodeS,
       "node 0 is not ready (State 2)"},
      {"node not ready, exchange", Call::kExchange, [](Findings& f) { f.node_state = 2; }, 0,
       "node 0 is not ready (State 2)"},
      {"stale lock", Call::kOpen,
       [](Findings& f) {
         f.lock_present = true;
         f.lock_age_seconds = 30;
       },
       kLockS, "the lock file /var/lock/subsys/sprelayd is present and no process holds it open"},
      {"held lock", Call::kExchange,
       [](Findings& f) {
         f.lock_present = true;
         f.lock_holders = std::vector<int>{7};
       },
       kLockS, "the lock file /var/lock/subsys/sprelayd is present (held by pid 7)"},
      {"not root", Call::kHeartbeat, [](Findings& f) { f.lock_dir_writable = false; }, kLockS,
       "the lock directory /var/lock/subsys is not writable by this user"},
      {"no lock dir", Call::kClose, [](Findings& f) { f.lock_dir_exists = false; }, kLockS,
       "the lock directory /var/lock/subsys does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings f = healthy();
    c.change(f);
    Prediction p = predict(c.call, f);
    EXPECT_EQ(p.most_seconds(), c.seconds);
    EXPECT_EQ(p.will_wait(), c.seconds > 0);
    ASSERT_FALSE(p.causes.empty());
    EXPECT_EQ(p.causes[0].substr(0, c.cause.size()), c.cause);
  }
}

// Without a foreseen wait, a call's progress line bounds it by the budgets
// the library's own totals give.
TEST(WaitModel, UsualWaitsAreTheLibrarysBudgets) {
  const struct {
    Call call;
    double seconds;
  } cases[] = {
      {Call::kOpen, pb::kOpenSeconds},
      {Call::kExchange, pb::kLockWaitSeconds + pb::kReplyPollSeconds},
      {Call::kClose, pb::kFrameSeconds},
      {Call::kHeartbeat, pb::kFrameSeconds},
      {Call::kEvents, pb::kFrameSeconds + kEventsNodeS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usual_wait(c.call).seconds, c.seconds) << call_name(c.call);
    std::string line = progress_line(c.call, predict(c.call, healthy()), 3);
    EXPECT_NE(line.find("at most " + seconds_text(c.seconds)), std::string::npos) << line;
  }
}

TEST(WaitModel, TextsAndTheWaitLimit) {
  Findings f = healthy();
  f.sp_count = 0;
  Prediction p = predict(Call::kOpen, f);
  const std::string most = seconds_text(kReadinessS);
  EXPECT_EQ(prediction_text(Call::kOpen, p), "OpenSPDriverNode will wait up to " + most +
                                                 ": for the relay service to report SPs "
                                                 "(SpCount 0) (" +
                                                 most + ")");
  EXPECT_EQ(progress_line(Call::kOpen, p, 12.7),
            "OpenSPDriverNode: waiting for the relay service to report SPs (SpCount 0); 12 s so "
            "far, at most " +
                most);
  EXPECT_TRUE(exceeds_wait_limit(p, kReadinessS - 1));
  EXPECT_FALSE(exceeds_wait_limit(p, kReadinessS));
  EXPECT_FALSE(exceeds_wait_limit(p, std::nullopt));
  EXPECT_FALSE(exceeds_wait_limit(predict(Call::kOpen, healthy()), 0.001)) << "no wait foreseen";
  EXPECT_EQ(progress_line(Call::kExchange, predict(Call::kExchange, healthy()), 3),
            "SystemDataIO: waiting for the reply (the library holds the lock until its poll "
            "ends); 3 s so far, at most " +
                seconds_text(kLockS + kReplyPollS));
  EXPECT_EQ(seconds_text(450), "7 min 30 s");
  EXPECT_EQ(seconds_text(1.5), "1.5 s");
}

TEST(Progress, FirstLineAfterTwoSecondsThenEveryTen) {
  EXPECT_EQ(next_progress_at(-1), 2);
  EXPECT_EQ(next_progress_at(2), 12);
  EXPECT_EQ(next_progress_at(12), 22);
}

// What the main thread saw at one wake-up decides the reason printed; the
// reached --count is never hidden by a later signal, and a failure that
// follows a lost relay service is reported as the loss.
TEST(WatchEnd, TheTrueReasonWins) {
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
       "service-lost",
       "service-lost"},
      {"call failed after the relay was lost",
       {.service_lost = true, .worker_ended = true},
       WatchEnd::kServiceLost,
       "service-lost",
       "service-lost"},
      {"output failed",
       {.output_failed = true, .worker_ended = true, .deadline_passed = true},
       WatchEnd::kOutputFailed,
       "output-failed",
       "output-failed"},
      {"output failed after the relay was lost",
       {.service_lost = true, .output_failed = true},
       WatchEnd::kServiceLost,
       "service-lost",
       "service-lost"},
      {"call returned", {.worker_ended = true}, WatchEnd::kWorkerEnded, "error", "loop-returned"},
      {"deadline", {.deadline_passed = true}, WatchEnd::kDeadline, "timeout", "duration"},
      {"deadline and a failure",
       {.worker_ended = true, .deadline_passed = true},
       WatchEnd::kWorkerEnded,
       "error",
       "loop-returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WatchEnd> end = watch_end(c.state);
    ASSERT_EQ(end, c.end);
    if (!end) continue;
    EXPECT_STREQ(watch_end_name(*end, false), c.events_name);
    EXPECT_STREQ(watch_end_name(*end, true), c.heartbeat_name);
  }
}

}  // namespace
}  // namespace splinkctl
