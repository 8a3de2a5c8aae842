// The reverse heartbeat on the fake platform: registration and its
// refusals, the loop's period and frames, how deregistration (from another
// process, during the pause or during an exchange) and failed beats end it,
// the bound on the replies its buffer takes, and the per-beat report of
// RegisterForReverseHBReport.
//
// RegisterForReverseHB blocks until the heartbeat ends; a test ends it from
// an action the fake runs during a pause, as another thread or process would.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

namespace fk = splink::fake;

constexpr int64_t kBeatPeriod = 5 * kSecond;
const Bytes kHeartbeatFrame = {0x00, 0x0A, 0x02, 0x03, 0x00, 0x00,
                               0x00, 0x00, 0x04, 0x03, 0x06, 0xEE};

// A successful reply of `length` bytes whose header does not look like the
// request (so a request not rebuilt from scratch would show) and whose
// Status byte is `reply_status`.
Bytes reply_of(size_t length, unsigned char reply_status = 0) {
  Bytes bytes(length, 0x5A);
  if (length > 4) bytes[4] = reply_status;
  return bytes;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(1); }
  void TearDown() override { debug = 0; }

  void restart(int buffer_kb) {
    fk::reset();
    debug = 0;
    fk::start_service();
    handle_ = fk::open_handle(0, buffer_kb);
    fk::forget_history();
  }

  int32_t& active() { return fk::record(handle_).HeartbeatActive; }

  // Deregisters from another process once virtual time reaches `time_us`.
  void deregister_at(int64_t time_us) {
    fk::at(time_us, [this] {
      fk::as_process(kOtherPid, [this] { deregister_rc_ = DeRegisterForReverseHB(handle_); });
    });
  }

  int handle_ = -1;
  int deregister_rc_ = -1;
};

TEST_F(HeartbeatTest, HandlesOutsideTheUsableRangeNeedNoRegion) {
  for (int handle : {0, 256, 257, -1, INT_MIN}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(RegisterForReverseHB(handle), RC_INVALID_HANDLE);
    EXPECT_EQ(DeRegisterForReverseHB(handle), RC_INVALID_HANDLE);
    EXPECT_TRUE(fk::world().trace.empty());
  }
}

// The access frame's own failures, for both operations; the heartbeat word
// stays as it was.
TEST_F(HeartbeatTest, AccessFrameFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int rc;
    int pauses;  // of one second
    int lock_attempts;
  } cases[] = {
      {"shmget fails", [] { fk::fail(fk::Call::shmget, 1); }, RC_SYSTEM_ERROR, 0, 0},
      {"shmat fails", [] { fk::fail(fk::Call::shmat, 1); }, RC_SYSTEM_ERROR, 0, 0},
      {"no SP", [] { fk::region()->SpCount = 0; }, RC_TIMEOUT, 45, 0},
      {"reset in progress", [] { fk::region()->ResetInProgress = 3; }, RC_TIMEOUT, 45, 0},
      {"lock busy", [] { fk::fail(fk::Call::lock_create, 1, true); }, RC_TIMEOUT, 44, 45},
  };
  struct Operation {
    const char* name;
    int (*call)(int);
    int32_t active_before;
  } operations[] = {{"register", RegisterForReverseHB, 0},
                    {"deregister", DeRegisterForReverseHB, 1}};
  for (const Operation& op : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ": " + c.name);
      restart(1);
      fk::answer_requests(0);
      active() = op.active_before;
      c.arrange();
      EXPECT_EQ(op.call(handle_), c.rc);
      EXPECT_EQ(active(), op.active_before);
      EXPECT_EQ(fk::pauses_of(kSecond), c.pauses);
      EXPECT_EQ(fk::world().pauses_us.size(), size_t(c.pauses));
      EXPECT_EQ(fk::world().lock_create_calls, c.lock_attempts);
      EXPECT_TRUE(fk::world().signals.empty());
      expect_frame_closed();
    }
  }
}

// Refusals under the lock: nothing is sent and the word is unchanged.
TEST_F(HeartbeatTest, RegistrationRefusals) {
  struct Case {
    const char* name;
    std::function<void(int handle)> arrange;
    int rc;
  } cases[] = {
      {"node word -1", [](int h) { fk::record(h).Node = -1; }, RC_INVALID_HANDLE},
      {"node word 16", [](int h) { fk::record(h).Node = 16; }, RC_INVALID_HANDLE},
      {"node State 0", [](int) { fk::node(0).State = 0; }, RC_SYSTEM_ERROR},
      {"node State 2", [](int) { fk::node(0).State = 2; }, RC_SYSTEM_ERROR},
      {"heartbeat already registered", [](int h) { fk::record(h).HeartbeatActive = 1; },
       RC_HB_ALREADY_REGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    fk::answer_requests(0);
    c.arrange(handle_);
    int32_t before = active();
    EXPECT_EQ(RegisterForReverseHB(handle_), c.rc);
    EXPECT_EQ(active(), before);
    EXPECT_TRUE(fk::world().signals.empty());
    EXPECT_TRUE(fk::world().pauses_us.empty());
    EXPECT_TRUE(fk::world().syslog.empty());
    EXPECT_EQ(fk::world().lock_takes, 1);
    const auto& trace = fk::world().trace;
    EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
              (std::vector<std::string>{"shmdt", "close", "unlink"}));
    expect_frame_closed();
  }
}

// The first beat goes out at once, the next ones five seconds after each
// exchange; every beat is the fixed request rebuilt from scratch. A second
// registration meanwhile is refused and the loop runs on.
TEST_F(HeartbeatTest, BeatsAtOnceThenEveryFiveSecondsUntilDeregistered) {
  std::vector<int64_t> beat_times;
  std::vector<Bytes> frames;
  fk::world().on_signal = [&](int) {
    beat_times.push_back(fk::world().now_us);
    const unsigned char* area = fk::region()->ExchangeArea;
    frames.emplace_back(area, area + kHeartbeatFrame.size());
    EXPECT_EQ(fk::region()->FrameLength, 10);
    fk::leave_answer(0, reply_of(20), 20);
  };
  int second_rc = -1;
  fk::at(7 * kSecond, [&] { second_rc = RegisterForReverseHB(handle_); });
  deregister_at(22 * kSecond);

  EXPECT_EQ(RegisterForReverseHB(handle_), RC_SUCCESS);
  EXPECT_EQ(deregister_rc_, RC_SUCCESS);
  EXPECT_EQ(second_rc, RC_HB_ALREADY_REGISTERED);
  // Each exchange ends with its 1 us random pause before the 5 s one.
  std::vector<int64_t> expected_times;
  for (int64_t beat = 0; beat < 5; ++beat) expected_times.push_back(beat * (kBeatPeriod + 1));
  EXPECT_EQ(beat_times, expected_times);
  EXPECT_EQ(frames, std::vector<Bytes>(5, kHeartbeatFrame));
  EXPECT_EQ(fk::world().now_us, 5 * (kBeatPeriod + 1)) << "ended at the test after the pause";
  EXPECT_EQ(active(), 0);
  expect_frame_closed();
}

// Deregistration while an exchange is in progress (in its busy pause, when
// the lock is free) ends the loop as soon as that exchange returns, whether
// it failed or not, without another pause.
TEST_F(HeartbeatTest, DeregistrationDuringAnExchangeEndsTheLoopWithSuccess) {
  struct Case {
    const char* name;
    std::vector<int32_t> statuses;
  } cases[] = {
      {"exchange fails", {21, 21, 21, 21, 21}},
      {"exchange succeeds on its second attempt", {21, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    deregister_rc_ = -1;
    fk::answer_with_statuses(c.statuses);
    auto answer = fk::world().on_signal;
    fk::world().on_signal = [this, answer](int pid) {
      if (fk::world().signals.size() == 1) deregister_at(fk::world().now_us + kSecond);
      answer(pid);
    };
    EXPECT_EQ(RegisterForReverseHB(handle_), RC_SUCCESS);
    EXPECT_EQ(deregister_rc_, RC_SUCCESS);
    EXPECT_EQ(fk::world().signals.size(), c.statuses.size()) << "one heartbeat only";
    int busy = static_cast<int>(std::count(c.statuses.begin(), c.statuses.end(), 21));
    EXPECT_EQ(fk::pauses_of(kBeatPeriod), busy) << "no pause after the exchange";
    EXPECT_EQ(active(), 0);
    expect_frame_closed();
  }
}

// A failed beat ends the loop with RC_HB_FAILED and leaves the heartbeat
// registered until a deregistration clears it.
TEST_F(HeartbeatTest, FailedBeatLeavesTheHeartbeatRegistered) {
  struct Case {
    const char* name;
    std::function<void()> relay;
    size_t signals;
  } cases[] = {
      {"reply Status not 0",
       [] { fk::world().on_signal = [](int) { fk::leave_answer(0, reply_of(9, 1), 9); }; }, 1},
      {"exchange fails five times", [] { fk::answer_with_statuses({3}); }, 5},
      {"no answer", [] { fk::world().on_signal = nullptr; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    c.relay();
    EXPECT_EQ(RegisterForReverseHB(handle_), RC_HB_FAILED);
    EXPECT_EQ(fk::world().signals.size(), c.signals);
    EXPECT_EQ(fk::pauses_of(kBeatPeriod), 0);
    EXPECT_EQ(active(), 1);
    expect_frame_closed();

    fk::region()->ResetInProgress = 0;  // the relay ends a reset it was told of
    fk::answer_requests(0);
    EXPECT_EQ(RegisterForReverseHB(handle_), RC_HB_ALREADY_REGISTERED);
    EXPECT_EQ(DeRegisterForReverseHB(handle_), RC_SUCCESS);
    EXPECT_EQ(active(), 0);
    deregister_at(fk::world().now_us + kSecond);
    EXPECT_EQ(RegisterForReverseHB(handle_), RC_SUCCESS) << "registration possible again";
    EXPECT_EQ(deregister_rc_, RC_SUCCESS);
    expect_frame_closed();
  }
}

TEST_F(HeartbeatTest, DeregistrationWithoutHeartbeatChangesNothing) {
  for (int32_t word : {0, 2, -1}) {
    SCOPED_TRACE(word);
    restart(1);
    active() = word;
    Bytes before(fk::world().bytes, fk::world().bytes + SPLINK_SHM_SIZE);
    EXPECT_EQ(DeRegisterForReverseHB(handle_), RC_HB_NOT_REGISTERED);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), fk::world().bytes));
    EXPECT_EQ(fk::world().lock_takes, 1);
    expect_frame_closed();
  }
}

// Closing the handle makes the next beat's exchange fail; the word stays 1,
// also for the next opener of that handle number, until deregistration.
TEST_F(HeartbeatTest, ClosingTheHandleFailsTheNextBeat) {
  fk::answer_requests(0);
  int close_rc = -1;
  fk::at(2 * kSecond, [&] { close_rc = CloseSPDriver(handle_); });
  EXPECT_EQ(RegisterForReverseHB(handle_), RC_HB_FAILED);
  EXPECT_EQ(close_rc, RC_SUCCESS);
  EXPECT_EQ(fk::world().signals.size(), 1u) << "the second beat is refused before sending";
  ASSERT_EQ(fk::world().syslog.size(), 1u);
  EXPECT_EQ(fk::world().syslog[0].text,
            "SPLINK: detected an invalid node, returning RC_INVALID_HANDLE.\n");
  EXPECT_EQ(active(), 1);
  expect_frame_closed();

  int reopened = fk::open_handle(0, 1);
  ASSERT_EQ(reopened, handle_);
  EXPECT_EQ(RegisterForReverseHB(reopened), RC_HB_ALREADY_REGISTERED);
  EXPECT_EQ(DeRegisterForReverseHB(reopened), RC_SUCCESS);
  EXPECT_EQ(active(), 0);
}

// The heartbeat buffer takes every reply the exchange may copy. A reply
// cannot be longer than the exchange area's 4262 bytes; a length beyond
// that is refused by the exchange, which the loop counts as a failed beat.
// Run under AddressSanitizer, a write beyond the buffer fails this test.
TEST_F(HeartbeatTest, EveryReplyTheExchangeDeliversFitsTheBuffer) {
  struct Case {
    const char* name;
    int buffer_kb;
    int32_t frame_length;
    int rc;
    size_t beats;
  } cases[] = {
      {"1025 bytes, 32 KB handle", 32, 1025, RC_SUCCESS, 2},
      {"4262 bytes, 32 KB handle", 32, 4262, RC_SUCCESS, 2},
      {"4096 bytes, the whole 4 KB buffer", 4, 4096, RC_SUCCESS, 2},
      {"1025 bytes, 1 KB handle", 1, 1025, RC_HB_FAILED, 1},
      {"length of the whole 32 KB buffer", 32, 32768, RC_HB_FAILED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.buffer_kb);
    std::vector<Bytes> frames;
    fk::world().on_signal = [&](int) {
      const unsigned char* area = fk::region()->ExchangeArea;
      frames.emplace_back(area, area + kHeartbeatFrame.size());
      size_t written = std::min<size_t>(size_t(c.frame_length), SPLINK_MAX_REPLY_LENGTH);
      fk::leave_answer(0, reply_of(written), c.frame_length);
    };
    deregister_at(kBeatPeriod + kSecond);
    EXPECT_EQ(RegisterForReverseHB(handle_), c.rc);
    EXPECT_EQ(frames, std::vector<Bytes>(c.beats, kHeartbeatFrame));
    EXPECT_EQ(active(), c.rc == RC_SUCCESS ? 0 : 1);
    expect_frame_closed();
  }
}

// ---------------------------------------------------------------------------
// Per-beat reports (RegisterForReverseHBReport)
// ---------------------------------------------------------------------------

// What one report saw: its arguments and the world at that moment.
struct Report {
  int rc;
  int reply_status;
  size_t signals;  // requests sent so far
  bool lock_held;
  int attached;
  int64_t time_us;

  bool operator==(const Report&) const = default;
};

struct ReportLog {
  std::vector<Report> reports;
  std::function<void()> then;  // runs inside the report after it is logged

  static void report(void* context, int rc, int reply_status) {
    auto* log = static_cast<ReportLog*>(context);
    const fk::World& w = fk::world();
    log->reports.push_back({rc, reply_status, w.signals.size(), w.lock_held, w.attached, w.now_us});
    if (log->then) log->then();
  }

  // The (rc, reply status) pairs in order.
  std::vector<std::pair<int, int>> outcomes() const {
    std::vector<std::pair<int, int>> pairs;
    for (const Report& r : reports) pairs.emplace_back(r.rc, r.reply_status);
    return pairs;
  }
  std::vector<size_t> signals() const {
    std::vector<size_t> counts;
    for (const Report& r : reports) counts.push_back(r.signals);
    return counts;
  }
};

using Outcomes = std::vector<std::pair<int, int>>;

void ignore_beat(void*, int, int) {}

// Every exchange of the loop is reported once, right after it returned (all
// its attempts made, none of the next beat's), with the exchange's code and
// the reply's Status byte only when a whole reply came; with the lock free
// and the region still attached.
TEST_F(HeartbeatTest, EachBeatIsReportedOnceAfterItsExchange) {
  using Relay = std::function<void()>;
  Relay answered = [] { fk::answer_requests(0); };
  auto statuses = [](std::vector<int32_t> in_turn) {
    return [in_turn] { fk::answer_with_statuses(in_turn); };
  };
  // A reply of `length` bytes with Status `status`, FrameLength `frame_length`.
  auto reply = [](size_t length, unsigned char status, int32_t frame_length) -> Relay {
    return [=] {
      fk::world().on_signal = [=](int) {
        fk::leave_answer(0, reply_of(length, status), frame_length);
      };
    };
  };
  Relay never_answers = [] { fk::world().on_signal = nullptr; };
  Relay gone_meanwhile = [] {
    fk::world().on_signal = [](int) { fk::world().segment_holders.clear(); };
  };
  Relay refuses_signals = [] { fk::fail(fk::Call::kill, 1, true); };
  constexpr ReleaseOrder kEither = ReleaseOrder::either;
  struct Case {
    const char* name;
    Relay relay;
    int64_t deregister_at;  // 0: not deregistered
    int rc;
    Outcomes outcomes;
    std::vector<size_t> signals_at_reports;
    ReleaseOrder order = ReleaseOrder::detach_first;
  } cases[] = {
      // clang-format off
      {"answered until deregistered", answered, 12 * kSecond, RC_SUCCESS,
       {{RC_SUCCESS, 0}, {RC_SUCCESS, 0}, {RC_SUCCESS, 0}}, {1, 2, 3}},
      {"reply Status 1", reply(9, 1, 9), 0, RC_HB_FAILED, {{RC_SUCCESS, 1}}, {1}},
      {"reply Status 255", reply(9, 255, 9), 0, RC_HB_FAILED, {{RC_SUCCESS, 255}}, {1}},
      {"the reply never comes", never_answers, 0, RC_HB_FAILED, {{RC_TIMEOUT, -1}}, {1}},
      {"the relay is gone while its reply is awaited", gone_meanwhile, 0, RC_HB_FAILED,
       {{RC_TIMEOUT, -1}}, {1}},
      {"busy once, then answered", statuses({21, 0}), 12 * kSecond, RC_SUCCESS,
       {{RC_SUCCESS, 0}, {RC_SUCCESS, 0}}, {2, 3}},
      {"busy five times", statuses({21}), 0, RC_HB_FAILED, {{RC_TIMEOUT, -1}}, {5}, kEither},
      {"failed status five times", statuses({3}), 0, RC_HB_FAILED, {{RC_TIMEOUT, -1}}, {5}},
      {"a reply longer than the handle's buffer", reply(1025, 0, 1025), 0, RC_HB_FAILED,
       {{RC_INVALID_BUFFER, -1}}, {1}},
      {"a negative reply length", reply(9, 0, -1), 0, RC_HB_FAILED, {{RC_SYSTEM_ERROR, -1}}, {1}},
      {"the relay refuses the signal", refuses_signals, 0, RC_HB_FAILED,
       {{RC_SYSTEM_ERROR, -1}}, {1}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    c.relay();
    if (c.deregister_at) deregister_at(c.deregister_at);
    ReportLog log;
    EXPECT_EQ(RegisterForReverseHBReport(handle_, ReportLog::report, &log), c.rc);
    EXPECT_EQ(log.outcomes(), c.outcomes);
    EXPECT_EQ(log.signals(), c.signals_at_reports);
    EXPECT_EQ(fk::world().signals.size(), c.signals_at_reports.back()) << "nothing after the last";
    for (const Report& r : log.reports) {
      EXPECT_FALSE(r.lock_held) << "reported with the lock file present";
      EXPECT_EQ(r.attached, 1) << "the loop's attachment only";
    }
    expect_frame_closed(c.order);
  }
}

// The report comes before the loop's 5 s pause, and the loop looks at the
// mark after it: a report that deregisters (it may call any splink function
// on the handle, as no lock is held) ends the loop with that beat, without a
// pause and without another beat.
TEST_F(HeartbeatTest, AReportThatDeregistersEndsTheLoopAtOnce) {
  struct Case {
    const char* name;
    size_t deregister_at_report;
  } cases[] = {{"at the first beat", 1}, {"at the third beat", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    fk::answer_requests(0);
    ReportLog log;
    int deregister_rc = -1;
    log.then = [&] {
      if (log.reports.size() == c.deregister_at_report)
        deregister_rc = DeRegisterForReverseHB(handle_);
    };
    EXPECT_EQ(RegisterForReverseHBReport(handle_, ReportLog::report, &log), RC_SUCCESS);
    EXPECT_EQ(deregister_rc, RC_SUCCESS);
    EXPECT_EQ(log.reports.size(), c.deregister_at_report);
    EXPECT_EQ(fk::world().signals.size(), c.deregister_at_report);
    EXPECT_EQ(fk::pauses_of(kBeatPeriod), int(c.deregister_at_report) - 1);
    EXPECT_EQ(active(), 0);
    expect_frame_closed();
  }
}

// Beats are reported in the order they were made, each at its own time; the
// one in progress when another process deregistered is reported too (here
// with the reply Status it came back with), and a later heartbeat on the
// handle never reaches the report of an earlier one.
TEST_F(HeartbeatTest, BeatsAreReportedInOrderAndNoneAfterTheLoopEnds) {
  // Beats 1 and 2 answered with Status 0; beat 3 first busy (its 5 s pause,
  // during which another process deregisters), then answered with Status 9.
  int answered = 0;
  fk::world().on_signal = [&](int) {
    ++answered;
    if (answered == 3) {
      fk::leave_answer(21, {}, 0);
      deregister_at(fk::world().now_us + kSecond);
      return;
    }
    fk::leave_answer(0, reply_of(9, answered == 4 ? 9 : 0), 9);
  };
  ReportLog first;
  EXPECT_EQ(RegisterForReverseHBReport(handle_, ReportLog::report, &first), RC_SUCCESS);
  EXPECT_EQ(deregister_rc_, RC_SUCCESS);
  EXPECT_EQ(first.outcomes(), (Outcomes{{RC_SUCCESS, 0}, {RC_SUCCESS, 0}, {RC_SUCCESS, 9}}));
  std::vector<int64_t> times;
  for (const Report& r : first.reports) times.push_back(r.time_us);
  // Each exchange ends with its 1 us short pause; beat 3 spent 5 s busy.
  EXPECT_EQ(times, (std::vector<int64_t>{1, kBeatPeriod + 2, 3 * kBeatPeriod + 3}));
  expect_frame_closed();

  // The next heartbeat, with another report and then with none.
  std::vector<Report> first_reports = first.reports;
  fk::answer_requests(0);
  ReportLog second;
  deregister_at(fk::world().now_us + 7 * kSecond);
  EXPECT_EQ(RegisterForReverseHBReport(handle_, ReportLog::report, &second), RC_SUCCESS);
  EXPECT_EQ(second.outcomes(), (Outcomes{{RC_SUCCESS, 0}, {RC_SUCCESS, 0}}));
  deregister_at(fk::world().now_us + 7 * kSecond);
  EXPECT_EQ(RegisterForReverseHB(handle_), RC_SUCCESS);
  EXPECT_EQ(first.reports, first_reports) << "the ended loop's report was called again";
  EXPECT_EQ(second.reports.size(), 2u);
}

// RegisterForReverseHB is RegisterForReverseHBReport without a report: the
// same platform calls, the same times, the same region and the same code,
// whatever the context pointer (never read). A report that does nothing
// changes nothing either.
TEST_F(HeartbeatTest, ANullReportIsThePlainHeartbeat) {
  struct Relay {
    const char* name;
    std::function<void()> arrange;
    ReleaseOrder order = ReleaseOrder::detach_first;
  } relays[] = {
      {"answered, deregistered after 12 s",
       [this] {
         fk::answer_requests(0);
         deregister_at(12 * kSecond);
       }},
      {"reply Status 1",
       [] { fk::world().on_signal = [](int) { fk::leave_answer(0, reply_of(9, 1), 9); }; }},
      {"no answer", [] { fk::world().on_signal = nullptr; }},
      {"busy five times", [] { fk::answer_with_statuses({21}); }, ReleaseOrder::either},
      {"node not ready", [] { fk::node(0).State = 2; }},
  };
  static int unread = 0;
  struct Variant {
    const char* name;
    int (*call)(int handle);
  } variants[] = {
      {"RegisterForReverseHB", [](int h) { return RegisterForReverseHB(h); }},
      {"null report, null context",
       [](int h) { return RegisterForReverseHBReport(h, nullptr, nullptr); }},
      {"null report, a context",
       [](int h) { return RegisterForReverseHBReport(h, nullptr, &unread); }},
      {"a report that does nothing",
       [](int h) { return RegisterForReverseHBReport(h, ignore_beat, nullptr); }},
  };
  struct Run {
    int rc;
    std::vector<std::string> trace;
    int64_t end_us;
    Bytes region;
  };
  for (const Relay& relay : relays) {
    std::vector<Run> runs;
    for (const Variant& variant : variants) {
      SCOPED_TRACE(std::string(relay.name) + ": " + variant.name);
      restart(1);
      relay.arrange();
      int rc = variant.call(handle_);
      runs.push_back({rc, fk::world().trace, fk::world().now_us, snapshot()});
      expect_frame_closed(relay.order);
      if (runs.size() == 1) continue;
      EXPECT_EQ(runs.back().rc, runs.front().rc);
      EXPECT_EQ(runs.back().trace, runs.front().trace);
      EXPECT_EQ(runs.back().end_us, runs.front().end_us);
      EXPECT_TRUE(runs.back().region == runs.front().region);
    }
  }
}

}  // namespace
