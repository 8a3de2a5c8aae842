// The access frame shared by the operations: attach, readiness wait, lock
// file, and the order in which a path gives the region and the lock back.
// Each operation that uses the common 45-pause readiness wait is driven
// through the same scenarios; only its codes differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

namespace fake = splink::fake;
using fake::Call;
using fake::record;
using fake::world;
using Trace = std::vector<std::string>;

// The text the fake writes to its trace for a pause of 1,000,000 microseconds. Traces are compared
// as exact strings, so this must match the fake's wording.
const std::string kOneSecond = "pause 1000000";

// These buffers have file scope so that the lambdas in the tables below can name them without a
// capture. Both have the largest size a caller's buffer may have.
unsigned char event_buffer[SPLINK_MAX_BUFFER_KB * 1024];
unsigned char exchange_buffer[SPLINK_MAX_BUFFER_KB * 1024];

// Joins the parts in the order given. The order matters, since the tests compare whole traces and
// a swapped pair of calls is a failure.
Trace concat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Trace repeated(int n, const std::string& entry) { return Trace(static_cast<size_t>(n), entry); }

// One operation with the common readiness wait, its frame codes, and how to
// make it end right after it has taken the lock, with `settled_rc`.
struct FrameOp {
  // Also becomes the suffix of the generated test name, so it must be unique in the table and hold
  // no spaces or punctuation.
  const char* name;
  std::function<int(int handle)> call;
  // Runs on the freshly opened handle, before the history is forgotten, so whatever it does to the
  // record leaves nothing in the trace.
  std::function<void(int handle)> arrange;
  // The code expected for each way out: settled under the lock, shmget or shmat failed, readiness
  // never came, lock never obtained. Operations differ here: CloseSPDriver gives RC_CLOSE_FAILED
  // for both time-outs, while DeregisterForEvents gives RC_TIMEOUT for the first and
  // RC_SYSTEM_ERROR for the second.
  int settled_rc, attach_rc, ready_rc, lock_rc;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const FrameOp& op, std::ostream* os) { *os << op.name; }

// For operations that reach their settled code on a newly opened handle as it stands.
void nothing(int) {}

const FrameOp kFrameOps[] = {
    {"Open",
     [](int) {
       // The handle passed in is ignored: an open produces its own, and this one goes to node 1,
       // away from the handle the fixture holds on node 0.
       int h = -1;
       return OpenSPDriverNode(&h, 1, 1, nullptr, 0);
     },
     nothing, RC_SUCCESS, RC_SYSTEM_ERROR, RC_TIMEOUT, RC_TIMEOUT},
    {"CloseSPDriver", CloseSPDriver, nothing, RC_SUCCESS, RC_SYSTEM_ERROR, RC_CLOSE_FAILED,
     RC_CLOSE_FAILED},
    {"DeregisterForEvents", DeregisterForEvents, nothing, RC_NOT_REGISTERED, RC_SYSTEM_ERROR,
     RC_TIMEOUT, RC_SYSTEM_ERROR},
    {"RegisterForReverseHB", RegisterForReverseHB, [](int h) { record(h).HeartbeatActive = 1; },
     RC_HB_ALREADY_REGISTERED, RC_SYSTEM_ERROR, RC_TIMEOUT, RC_TIMEOUT},
    {"DeRegisterForReverseHB", DeRegisterForReverseHB, nothing, RC_HB_NOT_REGISTERED,
     RC_SYSTEM_ERROR, RC_TIMEOUT, RC_TIMEOUT},
    {"RegisterForEvents", [](int h) { return RegisterForEvents(h, event_buffer, 0, nullptr); },
     [](int h) {
       // This process's own registration on the handle's node, with a wait in progress.
       CallerRecord& r = record(h);
       r.EventsRegistered = r.EventWaiting = 1;
       r.EventHandle = h;
       r.EventNode = 0;
       r.EventPid = world().pid;
     },
     RC_ALREADY_WAITING, RC_SYSTEM_ERROR, RC_TIMEOUT, RC_SYSTEM_ERROR},
};

class FrameTest : public ::testing::TestWithParam<FrameOp> {
 protected:
  void SetUp() override { fresh(); }

  // A ready service, a handle on node 0 arranged for the operation, and a
  // clean history.
  void fresh() {
    // The order is fixed: the reset comes first because it discards the world, the service must be
    // running before a handle is opened, and the arrangement needs that handle. Forgetting the
    // history comes last, so that a trace starts with the operation's own shmget.
    fake::reset();
    debug = 0;
    fake::start_service(2, 2);
    handle_ = fake::open_handle(0);
    GetParam().arrange(handle_);
    fake::forget_history();
  }
  int run() { return GetParam().call(handle_); }

  int handle_ = -1;
};

const Trace kAttach = {"shmget", "shmat"};
// The region is detached while the lock is still held; then the lock's descriptor is closed and
// its file removed. A path that released the lock before detaching would fail each test using
// this.
const Trace kLockedWork = {"lock", "shmdt", "close", "unlink"};

TEST_P(FrameTest, ReadyAtTheFirstTestGoesStraightToTheLock) {
  EXPECT_EQ(run(), GetParam().settled_rc);
  EXPECT_EQ(world().trace, concat({kAttach, kLockedWork}));
  expect_frame_closed();
}

TEST_P(FrameTest, ReadinessArrivingDuringPauseKIsSeenAtTheNextTest) {
  struct Cause {
    const char* name;
    std::function<void()> block, unblock;
  } causes[] = {
      {"no SP", [] { fake::region()->SpCount = 0; }, [] { fake::region()->SpCount = 2; }},
      {"reset", [] { fake::region()->ResetInProgress = 1; },
       [] { fake::region()->ResetInProgress = 0; }},
  };
  for (const Cause& cause : causes) {
    // Readiness is tested before each pause, so a change at second k is seen by test k + 1. With k
    // = 44 that is the 45th and last test, and the call succeeds; with k = 45 the change comes
    // during the last pause and the call times out although the region is ready.
    for (int k : {1, 17, 44, 45}) {
      SCOPED_TRACE(testing::Message() << cause.name << ", ready during pause " << k);
      fresh();
      // Must follow fresh(), which starts a ready service and would undo the block.
      cause.block();
      fake::after(k * kSecond, cause.unblock);
      int rc = run();
      if (k < 45) {
        EXPECT_EQ(rc, GetParam().settled_rc);
        EXPECT_EQ(world().trace, concat({kAttach, repeated(k, kOneSecond), kLockedWork}));
      } else {  // the 45th pause is followed by no test
        EXPECT_EQ(rc, GetParam().ready_rc);
        EXPECT_EQ(world().trace, concat({kAttach, repeated(45, kOneSecond), {"shmdt"}}));
      }
      expect_frame_closed();
    }
  }
}

TEST_P(FrameTest, NeverReadyGivesUpAfter45PausesDetachedAndWithoutTheLock) {
  struct Cause {
    const char* name;
    // Either condition alone has to hold the operation back, hence one case for each besides the
    // case with both.
    int32_t sp_count, reset;
  } causes[] = {{"SpCount 0", 0, 0}, {"reset in progress", 2, 1}, {"both", 0, 7}};
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    fresh();
    fake::region()->SpCount = cause.sp_count;
    fake::region()->ResetInProgress = cause.reset;
    // Taken after the blocking values are written, so they belong to the expected contents.
    Bytes before = snapshot();
    EXPECT_EQ(run(), GetParam().ready_rc);
    EXPECT_EQ(world().trace, concat({kAttach, repeated(45, kOneSecond), {"shmdt"}}));
    EXPECT_EQ(world().lock_create_calls, 0);
    EXPECT_TRUE(region_equals(before)) << "a time-out changes nothing in the region";
    expect_frame_closed();
  }
}

TEST_P(FrameTest, AttachFailureReturnsAtOnce) {
  struct Case {
    Call call;
    Trace trace;
  } cases[] = {{Call::shmget, {"shmget"}}, {Call::shmat, {"shmget", "shmat"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace.back());
    fresh();
    fake::fail(c.call, 1);
    EXPECT_EQ(run(), GetParam().attach_rc);
    // A failed shmat leaves no mapping, so even the second case must show no shmdt.
    EXPECT_EQ(world().trace, c.trace) << "nothing to detach, no wait, no lock";
    EXPECT_EQ(world().attached, 0);
  }
}

TEST_P(FrameTest, LockNotObtainedAfter45AttemptsLeavesTheLockFileAlone) {
  struct Cause {
    const char* name;
    std::function<void()> apply;
  } causes[] = {
      {"file left by another process", [] { world().lock_held = true; }},
      {"lock directory missing", [] { world().lock_dir_exists = false; }},
      {"create refused", [] { fake::fail(Call::lock_create, 1, true); }},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    fresh();
    cause.apply();
    // The first cause starts with the file present and the others without it, so the check is for
    // no change, not for one fixed value.
    bool held_before = world().lock_held;
    Bytes before = snapshot();
    EXPECT_EQ(run(), GetParam().lock_rc);
    Trace attempts;
    // Pauses lie between attempts: 45 attempts make 44 pauses, and the last refusal is followed
    // directly by the detach.
    for (int i = 0; i < 45; ++i) {
      if (i > 0) attempts.push_back(kOneSecond);
      attempts.push_back("lock-busy");
    }
    EXPECT_EQ(world().trace, concat({kAttach, attempts, {"shmdt"}}))
        << "no close or unlink of a lock this call does not hold";
    EXPECT_EQ(world().lock_held, held_before);
    EXPECT_TRUE(region_equals(before));
    EXPECT_EQ(world().attached, 0);
  }
}

TEST_P(FrameTest, ASegmentThatDoesNotExistYetIsCreatedAllZeroAndWaitedOn) {
  // Resetting again removes the service and handle made by the fixture. Handle 1 was then never
  // opened, but it is within range, so operations that test the range first still go on to attach.
  fake::reset();
  EXPECT_EQ(GetParam().call(1), GetParam().ready_rc);
  EXPECT_TRUE(world().segment_exists);
  EXPECT_EQ(world().trace, concat({kAttach, repeated(45, kOneSecond), {"shmdt"}}));
  EXPECT_TRUE(region_equals(Bytes(SPLINK_SHM_SIZE, 0))) << "the library initialises nothing";
  expect_frame_closed();
}

INSTANTIATE_TEST_SUITE_P(Operations, FrameTest, ::testing::ValuesIn(kFrameOps),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls that take no handle from the table above: every operation, as it
// is called past its argument tests.
struct AnyCall {
  const char* name;
  std::function<int()> call;
};
// Used in both directions: the open entry writes its results here, and the range test below puts
// the handle to be tried here before each call.
int stored_handle = -1, stored_count = -1;
const AnyCall kEveryOperation[] = {
    {"open", [] { return OpenUsbSPDriverNode(&stored_handle, 1, 0, &stored_count, 0); }},
    {"query", [] { return OpenUsbSPDriverNode(nullptr, 1, 0, &stored_count, 0); }},
    {"CloseSPDriver", [] { return CloseSPDriver(1); }},
    {"SystemDataIO", [] { return SystemDataIO(1, exchange_buffer, 0); }},
    {"RegisterForEvents", [] { return RegisterForEvents(1, event_buffer, 0, nullptr); }},
    {"DeregisterForEvents", [] { return DeregisterForEvents(1); }},
    {"RegisterForReverseHB", [] { return RegisterForReverseHB(1); }},
    {"DeRegisterForReverseHB", [] { return DeRegisterForReverseHB(1); }},
};

class RegionTest : public ::testing::Test {
 protected:
  // Unlike FrameTest this starts no service, because several tests need the segment to be absent
  // at first.
  void SetUp() override {
    fake::reset();
    debug = 0;
  }
};

TEST_F(RegionTest, ASegmentSmallerThanTheRegionIsASystemErrorForEveryOperation) {
  for (const AnyCall& op : kEveryOperation) {
    SCOPED_TRACE(op.name);
    fake::reset();
    fake::start_service(2, 2);
    fake::open_handle(0);
    // One byte short is enough: shmget refuses a size larger than the existing segment, so the
    // trace ends there with no attach.
    world().segment_size = SPLINK_SHM_SIZE - 1;
    fake::forget_history();
    // The value -77 is a marker that shows whether a failing open or query wrote to its output
    // arguments.
    stored_handle = stored_count = -77;
    EXPECT_EQ(op.call(), RC_SYSTEM_ERROR);
    EXPECT_EQ(world().trace, Trace{"shmget"});
    EXPECT_EQ(stored_handle, -77);
    EXPECT_EQ(stored_count, -77);
  }
}

TEST_F(RegionTest, AnExchangeOnANewSegmentWaitsItsLonger255PauseReadiness) {
  EXPECT_EQ(SystemDataIO(1, exchange_buffer, 0), RC_TIMEOUT);
  EXPECT_TRUE(world().segment_exists);
  EXPECT_EQ(fake::pauses_of(kSecond), 255);
  EXPECT_TRUE(region_equals(Bytes(SPLINK_SHM_SIZE, 0)));
  expect_frame_closed();
}

TEST_F(RegionTest, AnOpenOnANewSegmentSucceedsOnceTheServiceHasFilledIt) {
  // The call creates the zeroed segment itself and is in its readiness wait when the service fills
  // it at 5 s. Five pauses pass and the sixth test succeeds.
  fake::after(5 * kSecond, [] { fake::start_service(2, 1); });
  int handle = -1;
  EXPECT_EQ(OpenSPDriver(&handle, 1, 0), RC_SUCCESS);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(world().pauses_us, std::vector<int64_t>(5, kSecond));
  expect_frame_closed();
}

TEST_F(RegionTest, HandlesOutsideTheRangeAreRefusedBeforeTheRegionIsObtained) {
  const AnyCall ops[] = {
      {"SystemDataIO", [] { return SystemDataIO(stored_handle, exchange_buffer, 0); }},
      {"RegisterForEvents",
       [] { return RegisterForEvents(stored_handle, event_buffer, 0, nullptr); }},
      {"DeregisterForEvents", [] { return DeregisterForEvents(stored_handle); }},
      {"RegisterForReverseHB", [] { return RegisterForReverseHB(stored_handle); }},
      {"DeRegisterForReverseHB", [] { return DeRegisterForReverseHB(stored_handle); }},
  };
  for (const AnyCall& op : ops) {
    for (int handle : {0, 257, 256, -1, INT_MIN}) {
      SCOPED_TRACE(testing::Message() << op.name << "(" << handle << ")");
      fake::reset();
      stored_handle = handle;
      EXPECT_EQ(op.call(), RC_INVALID_HANDLE);
      // The empty trace matters because shmget alone would already create the segment as a side
      // effect.
      EXPECT_EQ(world().trace, Trace{}) << "no shmget: no segment created";
      EXPECT_FALSE(world().segment_exists);
    }
  }
}

TEST_F(RegionTest, CloseTestsItsHandleOnlyUnderTheLock) {
  for (int handle : {0, 300, 256, 257, -1}) {
    SCOPED_TRACE(testing::Message() << "handle " << handle);
    fake::reset();
    fake::start_service(2, 2);
    // If close indexed past the table with 256, it would find its own pid here and take the record
    // as its own. The range test has to refuse the handle before that. The snapshot follows this
    // write, so the planted value counts as unchanged contents.
    fake::region()->Nodes[0].Reserved0 = world().pid;  // handle 256's Pid would lie here
    Bytes before = snapshot();
    EXPECT_EQ(CloseSPDriver(handle), RC_INVALID_HANDLE);
    EXPECT_EQ(world().trace, concat({kAttach, kLockedWork}));
    EXPECT_TRUE(region_equals(before));
    expect_frame_closed();
  }
}

TEST_F(RegionTest, CloseOfAnInvalidHandleStillWaitsForReadinessFirst) {
  fake::start_service(0, 2);
  // The time-out hides the bad handle: the caller sees RC_CLOSE_FAILED, not RC_INVALID_HANDLE,
  // since the handle is not looked at until the lock is held.
  EXPECT_EQ(CloseSPDriver(0), RC_CLOSE_FAILED);
  EXPECT_EQ(world().trace, concat({kAttach, repeated(45, kOneSecond), {"shmdt"}}));
}

// LockSharedMemory and UnLockSharedMemory, called directly.

Trace lock_attempts(int busy, bool taken) {
  Trace trace;
  // The expected trace for a number of refusals, then perhaps a success. For example, 2 refusals
  // and a success give busy, pause, busy, pause, lock; 45 refusals alone give 44 pauses.
  for (int i = 0; i < busy; ++i) {
    if (i > 0) trace.push_back(kOneSecond);
    trace.push_back("lock-busy");
  }
  if (taken) {
    if (busy > 0) trace.push_back(kOneSecond);
    trace.push_back("lock");
  }
  return trace;
}

TEST_F(RegionTest, LockGivesUpAfter45AttemptsWith44Pauses) {
  struct Cause {
    const char* name;
    std::function<void()> apply;
  } causes[] = {
      {"file present", [] { world().lock_held = true; }},
      {"directory missing", [] { world().lock_dir_exists = false; }},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    fake::reset();
    cause.apply();
    EXPECT_EQ(LockSharedMemory(), -1);
    EXPECT_EQ(world().trace, lock_attempts(45, false));
    EXPECT_EQ(world().lock_create_calls, 45);
  }
}

TEST_F(RegionTest, LockSucceedsAtAttemptKAfterKMinus1Pauses) {
  for (int k : {1, 2, 30, 45}) {
    SCOPED_TRACE(testing::Message() << "attempt " << k);
    fake::reset();
    world().lock_held = k > 1;
    // For k = 45 the file goes at 44 s, the end of the last pause, and the 45th attempt takes the
    // lock. Here the last pause is followed by an attempt, whereas the readiness wait ends with a
    // pause and no further test.
    fake::after((k - 1) * kSecond, [] { world().lock_held = false; });
    int fd = LockSharedMemory();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(world().lock_held);
    EXPECT_EQ(world().trace, lock_attempts(k - 1, true));
  }
}

TEST_F(RegionTest, LockIsNotReentrant) {
  int fd = LockSharedMemory();
  ASSERT_GE(fd, 0);
  // The lock is the file's existence, not its owner, so a holder is refused like anyone else and
  // spends all 44 pauses. Code holding the lock must not call anything that takes it.
  EXPECT_EQ(LockSharedMemory(), -1);
  EXPECT_EQ(fake::pauses_of(kSecond), 44);
  EXPECT_EQ(UnLockSharedMemory(fd), 0);
  EXPECT_FALSE(world().lock_held);
}

TEST_F(RegionTest, UnlockClosesThenRemovesTheFileAndReportsWhetherOneWasRemoved) {
  int fd = LockSharedMemory();
  ASSERT_GE(fd, 0);
  world().trace.clear();
  EXPECT_EQ(UnLockSharedMemory(fd), 0);
  EXPECT_FALSE(world().lock_held);
  EXPECT_EQ(world().trace, (Trace{"close", "unlink"}));

  world().trace.clear();
  // The result follows the removal: with the file already gone the same call returns -1, though
  // both steps are still carried out.
  EXPECT_EQ(UnLockSharedMemory(fd), -1) << "no file at the path";
  EXPECT_EQ(world().trace, (Trace{"close", "unlink"})) << "the descriptor is closed anyway";
}

}  // namespace
