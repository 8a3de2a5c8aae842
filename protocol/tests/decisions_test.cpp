// The decisions the library acts on and the tools foresee with, case by
// case: readiness, the node each call checks, whom an exchange may signal,
// what an answer's status leads to, and a whole call's first wait.
#include "protocol/decisions.h"

#include <gtest/gtest.h>

namespace splink::protocol {
namespace {

TEST(Decisions, ReadinessLooksAtSpCountAndTheResetOnly) {
  const struct {
    std::int32_t sp_count, reset;
    Readiness expected;
  } cases[] = {
      {2, 0, Readiness::kReady},
      {-1, 0, Readiness::kReady},  // a forged count is still nonzero
      {1, 0, Readiness::kReady},
      {0, 0, Readiness::kNoSp},
      {0, 1, Readiness::kNoSp},
      {2, 1, Readiness::kResetInProgress},
      {2, -7, Readiness::kResetInProgress},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readiness(c.sp_count, c.reset), c.expected) << c.sp_count << " " << c.reset;
  }
}

TEST(Decisions, EachCallChecksItsNodeItsOwnWay) {
  using K = NodeStep::Kind;
  const struct {
    Call call;
    long long node;
    std::int32_t state;
    K kind;
    int rc;
  } cases[] = {
      {Call::kOpen, 0, 1, K::kGoOn, RC_SUCCESS},
      {Call::kOpen, 15, 1, K::kGoOn, RC_SUCCESS},
      {Call::kOpen, 16, 1, K::kFail, RC_OPEN_FAILED},
      {Call::kOpen, -1, 1, K::kFail, RC_OPEN_FAILED},
      {Call::kOpen, 3, 0, K::kWait, RC_OPEN_FAILED},
      {Call::kOpen, 3, 2, K::kWait, RC_OPEN_FAILED},
      {Call::kEvents, 3, 1, K::kGoOn, RC_SUCCESS},
      {Call::kEvents, 3, 0, K::kFail, RC_SYSTEM_ERROR},
      {Call::kEvents, 3, 2, K::kWait, RC_TIMEOUT},
      {Call::kEvents, 16, 1, K::kFail, RC_INVALID_HANDLE},
      {Call::kExchange, 3, 1, K::kGoOn, RC_SUCCESS},
      {Call::kExchange, 3, 0, K::kFail, RC_SYSTEM_ERROR},
      {Call::kExchange, 3, 2, K::kFail, RC_SYSTEM_ERROR},
      {Call::kExchange, 99, 1, K::kFail, RC_INVALID_HANDLE},
      {Call::kHeartbeat, 3, -1, K::kFail, RC_SYSTEM_ERROR},
      {Call::kHeartbeat, -5, 1, K::kFail, RC_INVALID_HANDLE},
      {Call::kClose, 3, 0, K::kGoOn, RC_SUCCESS},
      {Call::kDeregisterEvents, 3, 0, K::kGoOn, RC_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.call) << " node " << c.node << " State " << c.state);
    NodeStep step = node_step(c.call, node_verdict(c.node, c.state));
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.rc, c.rc);
  }
}

TEST(Decisions, OnlyAnotherProcessWithTheSegmentMayBeSignalled) {
  constexpr std::int32_t kOwn = 100;
  const struct {
    std::int32_t pid;
    ProcessFacts facts;
    SignalVerdict expected;
  } cases[] = {
      {42, {false, true}, SignalVerdict::kMaySignal},
      {42, {false, false}, SignalVerdict::kWithoutSegment},  // gone, or a bystander
      {42, {true, true}, SignalVerdict::kCaller},            // one of our threads
      {kOwn, {false, true}, SignalVerdict::kCaller},
      {0, {false, true}, SignalVerdict::kNotAPid},   // our process group
      {-1, {false, true}, SignalVerdict::kNotAPid},  // every process
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signal_verdict(c.pid, kOwn, c.facts), c.expected) << c.pid;
  }
  // The word alone rules out what needs no look at /proc.
  EXPECT_EQ(signal_verdict(0, kOwn), SignalVerdict::kNotAPid);
  EXPECT_EQ(signal_verdict(kOwn, kOwn), SignalVerdict::kCaller);
  EXPECT_EQ(signal_verdict(42, kOwn), SignalVerdict::kMaySignal);
  EXPECT_TRUE(still_the_signalled(777, 777));
  EXPECT_FALSE(still_the_signalled(777, 0)) << "gone";
  EXPECT_FALSE(still_the_signalled(777, 778)) << "the pid went to a new process";
  EXPECT_FALSE(still_the_signalled(0, 0)) << "unknown from the start";
}

TEST(Decisions, AnAnswersStatusDecidesTheNextAttempt) {
  const struct {
    std::int32_t status;
    AfterAnswer expected;
  } cases[] = {
      {0, AfterAnswer::kReply},
      {21, AfterAnswer::kRetryAfterPause},
      {22, AfterAnswer::kRetryAfterPause},
      {20, AfterAnswer::kRetryAtOnce},
      {23, AfterAnswer::kRetryAtOnce},
      {3, AfterAnswer::kRetryAtOnce},
      {-1, AfterAnswer::kRetryAtOnce},
  };
  for (const auto& c : cases) EXPECT_EQ(after_answer(c.status), c.expected) << c.status;
  EXPECT_FALSE(exchange_gives_up(kMaxFailedAttempts - 1));
  EXPECT_TRUE(exchange_gives_up(kMaxFailedAttempts));
}

Snapshot serving() {
  Snapshot s;
  s.sp_count = 2;
  s.node = 0;
  s.node_state = 1;
  return s;
}

// A whole call: its first wait, how long, and what it returns when nothing
// changes; the order of the steps differs between the calls.
TEST(Decisions, ACallsFirstWaitAndOutcome) {
  struct Case {
    const char* name;
    Call call;
    void (*change)(Snapshot&);
    Wait wait;
    int seconds;
    int rc;
    Reason reason;
  };
  const Case cases[] = {
      {"serving", Call::kExchange, [](Snapshot&) {}, Wait::kNone, 0, RC_SUCCESS, Reason::kNone},
      {"SpCount -1 opens", Call::kOpen, [](Snapshot& s) { s.sp_count = -1; }, Wait::kNone, 0,
       RC_SUCCESS, Reason::kNone},
      {"SpCount 1, node 1", Call::kOpen,
       [](Snapshot& s) {
         s.sp_count = 1;
         s.node = 1;
       },
       Wait::kNone, 0, RC_SUCCESS, Reason::kNone},
      {"no SP: open", Call::kOpen, [](Snapshot& s) { s.sp_count = 0; }, Wait::kReadiness,
       kReadinessWaitSeconds, RC_TIMEOUT, Reason::kNoSp},
      {"no SP: exchange", Call::kExchange, [](Snapshot& s) { s.sp_count = 0; }, Wait::kReadiness,
       kExchangeReadinessRounds, RC_TIMEOUT, Reason::kNoSp},
      {"reset: close", Call::kClose, [](Snapshot& s) { s.reset_in_progress = 1; }, Wait::kReadiness,
       kReadinessWaitSeconds, RC_CLOSE_FAILED, Reason::kResetInProgress},
      {"State 0: open waits", Call::kOpen, [](Snapshot& s) { s.node_state = 0; }, Wait::kNodeState,
       kOpenSeconds - kLockWaitSeconds, RC_OPEN_FAILED, Reason::kNodeWithoutSp},
      {"State 0: events fail", Call::kEvents, [](Snapshot& s) { s.node_state = 0; }, Wait::kNone, 0,
       RC_SYSTEM_ERROR, Reason::kNodeWithoutSp},
      {"State 2: events wait", Call::kEvents, [](Snapshot& s) { s.node_state = 2; },
       Wait::kNodeState, kEventNodePauses, RC_TIMEOUT, Reason::kNodeNotReady},
      {"State 2: exchange fails", Call::kExchange, [](Snapshot& s) { s.node_state = 2; },
       Wait::kNone, 0, RC_SYSTEM_ERROR, Reason::kNodeNotReady},
      {"lock: events lock code", Call::kEvents, [](Snapshot& s) { s.lock_free = false; },
       Wait::kLock, kLockWaitSeconds, RC_SYSTEM_ERROR, Reason::kLockTaken},
      // The open and the event wait look at the node before the lock; the
      // exchange under it.
      {"State 2 and lock: open", Call::kOpen,
       [](Snapshot& s) {
         s.node_state = 2;
         s.lock_free = false;
       },
       Wait::kNodeState, kOpenSeconds - kLockWaitSeconds, RC_OPEN_FAILED, Reason::kNodeNotReady},
      {"State 2 and lock: exchange", Call::kExchange,
       [](Snapshot& s) {
         s.node_state = 2;
         s.lock_free = false;
       },
       Wait::kLock, kLockWaitSeconds, RC_TIMEOUT, Reason::kLockTaken},
      // A relay service that is gone: the exchange fails at once, without a
      // reply poll; the calls that signal nobody go through.
      {"relay gone: exchange", Call::kExchange,
       [](Snapshot& s) { s.signal = SignalVerdict::kWithoutSegment; }, Wait::kNone, 0,
       RC_SYSTEM_ERROR, Reason::kServiceWithoutSegment},
      {"relay gone: heartbeat", Call::kHeartbeat,
       [](Snapshot& s) { s.signal = SignalVerdict::kNotAPid; }, Wait::kNone, 0, RC_HB_FAILED,
       Reason::kServiceNotAPid},
      {"relay gone: open", Call::kOpen,
       [](Snapshot& s) { s.signal = SignalVerdict::kWithoutSegment; }, Wait::kNone, 0, RC_SUCCESS,
       Reason::kNone},
      {"relay gone: events", Call::kEvents, [](Snapshot& s) { s.signal = SignalVerdict::kCaller; },
       Wait::kNone, 0, RC_SUCCESS, Reason::kNone},
      {"relay gone, no SP: exchange waits first", Call::kExchange,
       [](Snapshot& s) {
         s.sp_count = 0;
         s.signal = SignalVerdict::kWithoutSegment;
       },
       Wait::kReadiness, kExchangeReadinessRounds, RC_TIMEOUT, Reason::kNoSp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = serving();
    c.change(s);
    Foresight f = foresee(c.call, s);
    EXPECT_EQ(f.wait, c.wait);
    EXPECT_EQ(f.wait_seconds, c.seconds);
    EXPECT_EQ(f.rc, c.rc);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.fails_at_once(), c.wait == Wait::kNone && c.rc != RC_SUCCESS);
  }
}

}  // namespace
}  // namespace splink::protocol
