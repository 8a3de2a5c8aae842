// Opening, the node-count query and closing: every path's code and
// diagnostics, the shared wait budget of the open, and what the open and the
// close write into the handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

namespace fake = splink::fake;
using fake::Call;
using fake::node;
using fake::record;
using fake::world;

constexpr int kUntouched = -77;  // what the caller's out-variables hold before a call

// Texts shared by several open paths. They are compared whole, so leading blanks, trailing blanks
// and the newline all count.
const std::string kEntering = " ENTERING OpenUsbSPDriverNode - 32.\n";
const std::string kSizes = "alloc/attach shared mem; sizes = 15160, 4, 1048, 34, 8.\n";
const std::string kLocked = "OpenUsbSPDriverNode() Locked shared memory.\n";
const std::string kUnlocked = "OpenUsbSPDriverNode() unlocked shared memory.\n";
// This line is expected on stdout, not in the syslog. The literal 4242 must stay equal to the
// process id the fake reports after a reset.
const std::string kCallersPid = "SPLINK: OpenSpDriverNode() callers pid = 4242. \n";

// Each test starts its own service, since the SpCount and node states it needs differ. Only the
// fake and the global debug switch are set back here.
class OpenCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    debug = 0;
  }
};

// One path of the open: how to get there, and what it returns and writes.
using OpenCall = std::function<int(int* handle, int* count)>;
// Rows are filled in by position, so the order of these fields is also the column order of
// kOpenPaths.
struct OpenPath {
  const char* name;
  // A plain function pointer, because the test compares it with lock_busy to know which row leaves
  // the lock held. Two std::function objects could not be compared that way.
  void (*arrange)();
  OpenCall call;
  int rc;
  Lines syslog, stdout_lines;
  // kUntouched here means that the path must not write the out-variable at all. A path that fails
  // late, such as a full table, is held to this just like an early refusal.
  int handle_out, count_out;  // expected out-values afterwards
};

// Captures by value, since the returned call runs long after these parameters are gone. The values
// stay unsigned so that a row can pass 0xFFFFFFFF, which the open reports as node -1.
OpenCall open_node(uint32_t bufferKB, uint32_t n) {
  return
      [=](int* handle, int* count) { return OpenUsbSPDriverNode(handle, bufferKB, n, count, 0); };
}
// A null handle pointer is what turns the open into the node-count query. The handle argument is
// therefore ignored, and a query row expects it to stay kUntouched.
OpenCall query(bool with_count) {
  return [=](int*, int* count) {
    return OpenUsbSPDriverNode(nullptr, 1, 0, with_count ? count : nullptr, 0);
  };
}

// SpCount is 3, which differs from the second argument, so a count of 3 in the results can only be
// SpCount. The other arrangements start from here and spoil one thing, except no_sp, which needs
// SpCount 0 from the start.
void ready() { fake::start_service(3, 2); }
void no_sp() { fake::start_service(0, 2); }
// SpCount stays 3, so the readiness wait runs out because of the reset alone, and the message must
// name the reset and not a missing SP.
void resetting() {
  ready();
  fake::region()->ResetInProgress = 1;
}
// What an arrangement sets up has to outlast the fake::forget_history() that the test calls before
// the open. That holds for this pending failure too.
void shmget_fails() {
  ready();
  fake::fail(Call::shmget, 1);
}
void shmat_fails() {
  ready();
  fake::fail(Call::shmat, 1);
}
// Spoils node 1 only, so the row using it has to open node 1. State never changes, so the node
// wait uses up its pauses and reports State = 3.
void node1_not_ready() {
  ready();
  node(1).State = 3;
}
// Stands for another process holding the lock. Nobody releases it, so it must still be held after
// the open has given up.
void lock_busy() {
  ready();
  world().lock_held = true;
}
// The handle is opened by the same fake process that makes the tested call, which is what makes
// the second open of node 0 a duplicate.
void node0_open() {
  ready();
  fake::open_handle(0);
}
// A Free word of 0 means taken. Handles 1 to 255 are the whole usable range, so nothing is left to
// hand out.
void table_full() {
  ready();
  for (int h = 1; h <= 255; ++h) fake::region()->Slots[h].Free = 0;
}

// clang-format off
const OpenPath kOpenPaths[] = {
  {"opened", ready, open_node(32, 1), RC_SUCCESS,
   {kEntering, kSizes, kLocked, "Successfully opened Service Processor USB node 1.\n", kUnlocked},
   {kCallersPid}, 1, 3},
  {"buffer size refused", ready, open_node(33, 0), RC_INVALID_BUFFER,
   {kEntering, " Invalid buffer size.\n"}, {}, kUntouched, kUntouched},
  {"shmget failed", shmget_fails, open_node(1, 0), RC_SYSTEM_ERROR,
   {kEntering, " shmget() failed, returning RC_SYSTEM_ERROR.\n"}, {}, kUntouched, kUntouched},
  {"shmat failed", shmat_fails, open_node(1, 0), RC_SYSTEM_ERROR,
   {kEntering, " shmat() failed, returning RC_SYSTEM_ERROR.\n"}, {}, kUntouched, kUntouched},
  {"query answered", ready, query(true), RC_SUCCESS,
   {kEntering, kSizes, "Entered OpenSPDriverNode, returning SpCount, SpCount = 3.\n"}, {},
   kUntouched, 3},
  {"query without count pointer", ready, query(false), RC_INVALID_HANDLE,
   {kEntering, kSizes,
    "Invalid pointer to NumMultiNodes passed by caller, returning RC_INVALID_HANDLE.\n"}, {},
   kUntouched, kUntouched},
  {"no SP found", no_sp, open_node(1, 0), RC_TIMEOUT,
   {kEntering, kSizes, "OpenSpDriverNode() Could not find a valid SP device in the system, "
                       "returning RC_TIMEOUT.\n"}, {},
   kUntouched, kUntouched},
  {"reset in progress", resetting, open_node(1, 0), RC_TIMEOUT,
   {kEntering, kSizes, "OpenSpDriverNode() Detected SP reset in progress, returning RC_TIMEOUT.\n"},
   {}, kUntouched, kUntouched},
  {"node 16", ready, open_node(1, 16), RC_OPEN_FAILED,
   {kEntering, kSizes, "Detected an invalid node, node = 16, returning RC_OPEN_FAILED.\n"}, {},
   kUntouched, kUntouched},
  {"node -1", ready, open_node(1, 0xFFFFFFFFu), RC_OPEN_FAILED,
   {kEntering, kSizes, "Detected an invalid node, node = -1, returning RC_OPEN_FAILED.\n"}, {},
   kUntouched, kUntouched},
  {"node never ready", node1_not_ready, open_node(1, 1), RC_OPEN_FAILED,
   {kEntering, kSizes, "Detected an invalid node state, State = 3.\n"}, {},
   kUntouched, kUntouched},
  {"lock not obtained", lock_busy, open_node(1, 0), RC_TIMEOUT,
   {kEntering, kSizes,
    "OpenUsbSPDriverNode() Could not get shared memory access, returning RC_TIEMOUT.\n"}, {},
   kUntouched, kUntouched},
  {"already open", node0_open, open_node(1, 0), RC_ALREADY_OPEN,
   {kEntering, kSizes, kLocked, "Already Open Exit - OpenUsbSPDriverNode() unlocked shared memory.\n"},
   {kCallersPid, "SPLINK: PID already has an open handle to the driver, returning RC_ALREADY_OPEN.\n"},
   kUntouched, kUntouched},
  {"no free handle", table_full, open_node(1, 0), RC_OPEN_FAILED,
   {kEntering, kSizes, kLocked, "Could not get a handle, returning RC_OPEN_FAILED.\n", kUnlocked},
   {kCallersPid}, kUntouched, kUntouched},
};
// clang-format on

// The calls that end the trace of an open: a path that took the lock
// detaches and then releases it, once; any other attached path only detaches.
Lines expected_trace_end(const Lines& trace) {
  // The lock has to be looked for first: a path that took it also contains "shmdt", and the
  // shorter expectation would then be compared with a trace ending in "unlink".
  if (std::find(trace.begin(), trace.end(), "lock") != trace.end())
    return {"lock", "shmdt", "close", "unlink"};
  if (std::find(trace.begin(), trace.end(), "shmdt") != trace.end()) return {"shmdt"};
  // Nothing was attached, as with a refused buffer size or a failed shmget or shmat. An empty
  // expectation makes tail() return an empty list too, so the comparison holds.
  return {};
}

Lines tail(const Lines& trace, size_t n) {
  // The minimum keeps the start inside a trace shorter than n, which is then returned whole and
  // fails the comparison instead of reading before its beginning. With six calls and n = 4, the
  // last four are returned.
  return Lines(trace.end() - static_cast<long>(std::min(n, trace.size())), trace.end());
}

TEST_F(OpenCloseTest, EveryOpenPathReturnsItsCodeAndWritesItsDiagnosticsOnlyWithDebug) {
  for (const OpenPath& path : kOpenPaths) {
    // Each path runs twice with the same expected code and out-values, so a diagnostic that
    // changed the outcome would show up.
    for (int debug_value : {1, 0}) {
      SCOPED_TRACE(testing::Message() << path.name << ", debug " << debug_value);
      fake::reset();
      debug = 0;
      path.arrange();
      // Drops what the arrangement itself recorded, such as the first open in node0_open.
      // Otherwise its lock and detach calls would count as those of the call under test.
      fake::forget_history();
      debug = debug_value;
      int handle = kUntouched, count = kUntouched;
      int rc = path.call(&handle, &count);
      debug = 0;
      EXPECT_EQ(rc, path.rc);
      EXPECT_EQ(handle, path.handle_out);
      EXPECT_EQ(count, path.count_out);
      EXPECT_EQ(syslog_texts(), debug_value ? path.syslog : Lines{});
      EXPECT_EQ(world().stdout_lines, debug_value ? path.stdout_lines : Lines{});
      EXPECT_EQ(world().attached, 0);
      // The lock must be free after every path but the one where somebody else holds it. That path
      // must not release a lock it never got.
      EXPECT_EQ(world().lock_held, path.arrange == lock_busy);
      Lines end = expected_trace_end(world().trace);
      EXPECT_EQ(tail(world().trace, end.size()), end);
      // The tail shows only how the trace ends. This rules out an earlier lock taken and released
      // on the same path.
      EXPECT_LE(std::count(world().trace.begin(), world().trace.end(), "lock"), 1);
    }
  }
}

TEST_F(OpenCloseTest, DebugIsReadAfreshForEachMessage) {
  fake::start_service(2, 2);
  int count = 0;
  ASSERT_EQ(OpenUsbSPDriverNode(nullptr, 1, 0, &count, 0), RC_SUCCESS);
  EXPECT_TRUE(world().syslog.empty());
  debug = 1;
  ASSERT_EQ(OpenUsbSPDriverNode(nullptr, 1, 0, &count, 0), RC_SUCCESS);
  // The three lines are the entry, the sizes and the SpCount answer. The first query, with debug
  // at 0, left none.
  EXPECT_EQ(syslog_texts().size(), 3u) << "switched on between two calls";

  // Switched on during the readiness wait: only the later messages appear.
  fake::reset();
  debug = 0;
  fake::start_service(0, 2);
  // The open has already passed its entry and sizes messages when this runs during its third
  // pause, so those two are missing below and the messages from the lock onwards appear.
  fake::after(3 * kSecond, [] {
    fake::region()->SpCount = 2;
    debug = 1;
  });
  int handle = kUntouched;
  EXPECT_EQ(OpenSPDriver(&handle, 1, 0), RC_SUCCESS);
  debug = 0;
  EXPECT_EQ(syslog_texts(),
            (Lines{kLocked, "Successfully opened Service Processor USB node 0.\n", kUnlocked}));
  EXPECT_EQ(world().stdout_lines, Lines{kCallersPid});
}

TEST_F(OpenCloseTest, BufferSizeIsRefusedBeforeTheRegionIsObtained) {
  // Zero and 33 lie just outside 1 to 32. The other two are negative when read as signed 32-bit
  // values, so a check against the upper limit alone on a signed value would let them pass.
  for (uint32_t kb : {0u, 33u, 0xFFFFFFFFu, 0x80000000u}) {
    // The query has no use for a buffer but is refused as well, which shows that the size is
    // checked before the null handle pointer is acted on.
    for (bool query : {false, true}) {
      SCOPED_TRACE(testing::Message() << kb << " KB" << (query ? ", query" : ""));
      fake::reset();
      int handle = kUntouched, count = kUntouched;
      EXPECT_EQ(OpenUsbSPDriverNode(query ? nullptr : &handle, kb, 0, &count, 0),
                RC_INVALID_BUFFER);
      // An empty trace means that not even shmget was called.
      EXPECT_TRUE(world().trace.empty());
      EXPECT_FALSE(world().segment_exists);
      EXPECT_EQ(handle, kUntouched);
      EXPECT_EQ(count, kUntouched);
    }
  }
}

TEST_F(OpenCloseTest, BufferSizeOf1To32KBIsStoredInBytes) {
  fake::start_service(2, 2);
  for (int kb : {1, 32}) {
    // Each size gets its own node, because a second open of the same node by this process would
    // return RC_ALREADY_OPEN.
    int handle = fake::open_handle(kb == 1 ? 0 : 1, kb);
    EXPECT_EQ(record(handle).BufferSize, kb * 1024);
  }
}

TEST_F(OpenCloseTest, AnInvalidNodeIsRefusedOnlyAfterTheReadinessWait) {
  // 16 is the first number above the valid nodes 0 to 15. The other two are negative as signed
  // values, so the lower bound is tested too.
  for (uint32_t n : {16u, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(testing::Message() << "node " << n);
    fake::reset();
    fake::start_service(0, 2);
    fake::after(3 * kSecond, [] { fake::region()->SpCount = 2; });
    Bytes before = snapshot();
    int handle = kUntouched;
    EXPECT_EQ(OpenUsbSPDriverNode(&handle, 1, n, nullptr, 0), RC_OPEN_FAILED);
    // SpCount turns nonzero at 3 s, so exactly three one-second pauses come before the refusal. A
    // node check placed ahead of the wait would leave this list empty.
    EXPECT_EQ(world().pauses_us, std::vector<int64_t>(3, kSecond));
    EXPECT_EQ(world().lock_create_calls, 0);
    fake::region()->SpCount = 0;  // undo the service's change for the comparison
    EXPECT_TRUE(region_equals(before));
    EXPECT_EQ(handle, kUntouched);
  }
  fake::reset();
  fake::start_service(0, 2);
  int handle = kUntouched;
  // Here SpCount never turns nonzero. The bad node number goes unnoticed, and the call uses all 45
  // pauses and returns the timeout.
  EXPECT_EQ(OpenUsbSPDriverNode(&handle, 1, 16, nullptr, 0), RC_TIMEOUT) << "readiness comes first";
  EXPECT_EQ(fake::pauses_of(kSecond), 45);
}

TEST_F(OpenCloseTest, QueryReportsSpCountAsItIsWithoutWaitingOrLocking) {
  struct Case {
    int32_t sp_count, reset;
  } cases[] = {{0, 0}, {4, 1}, {2, 0}};
  // Either SpCount 0 or a reset would make an ordinary open wait. The query must return the count
  // at once in both situations.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SpCount " << c.sp_count << ", reset " << c.reset);
    fake::reset();
    fake::start_service(c.sp_count, 2);
    fake::region()->ResetInProgress = c.reset;
    world().lock_held = true;  // someone else's lock: the query must not need it
    fake::forget_history();
    int count = kUntouched;
    EXPECT_EQ(OpenUsbSPDriverNode(nullptr, 1, 99, &count, 0), RC_SUCCESS) << "node not looked at";
    EXPECT_EQ(count, c.sp_count);
    EXPECT_EQ(world().trace, (Lines{"shmget", "shmat", "shmdt"}));
  }
  // Clears the recorded calls but keeps the region and the held lock of the last case. The missing
  // count pointer is noticed only after attaching, so the trace is the same as for an answered
  // query.
  fake::forget_history();
  EXPECT_EQ(OpenUsbSPDriverNode(nullptr, 1, 0, nullptr, 0), RC_INVALID_HANDLE);
  EXPECT_EQ(world().trace, (Lines{"shmget", "shmat", "shmdt"}));
  EXPECT_EQ(OpenSPDriver(nullptr, 1, 0), RC_INVALID_HANDLE) << "it passes no count pointer";
}

// The readiness wait and the node wait share one budget of 45 pauses.
TEST_F(OpenCloseTest, NodeWaitGetsWhatTheReadinessWaitLeftOfTheBudget) {
  // Worked example for the first row: 40 one-second pauses leave 5 of the 45. The node tests then
  // fall at 40, 42, 44, 46 and 48 s, and the fifth sees State 1 after four two-second pauses. In
  // the second row State changes at 49 s, so the fifth test still reads 3 and the fifth pause ends
  // the wait.
  struct Case {
    int ready_at_s;      // SpCount turns nonzero then
    int state_one_at_s;  // node 0's State turns 1 then; -1 never
    int rc, one_second_pauses, two_second_pauses;
    // State is read again for the message after the last pause, so it can say 1 although no test
    // saw 1 in time. Rows that succeed do not use this value.
    int32_t reported_state;  // in the give-up message
  } cases[] = {
      {40, 48, RC_SUCCESS, 40, 4, 0},      // seen at the fifth node test
      {40, 49, RC_OPEN_FAILED, 40, 5, 1},  // after the fifth test: too late
      {44, 46, RC_OPEN_FAILED, 44, 1, 1},  // one node test left
      {0, 88, RC_SUCCESS, 0, 44, 0},      {0, 89, RC_OPEN_FAILED, 0, 45, 1},
      {0, -1, RC_OPEN_FAILED, 0, 45, 3},  // never ready: 90 s of node wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ready at " << c.ready_at_s << " s, State 1 at " << c.state_one_at_s << " s");
    fake::reset();
    // With ready_at_s 0 the service has SpCount 2 from the start and no change is scheduled, which
    // leaves the whole budget to the node wait.
    fake::start_service(c.ready_at_s ? 0 : 2, 2);
    node(0).State = 3;
    if (c.ready_at_s) fake::at(c.ready_at_s * kSecond, [] { fake::region()->SpCount = 2; });
    if (c.state_one_at_s >= 0) fake::at(c.state_one_at_s * kSecond, [] { node(0).State = 1; });
    debug = 1;
    int handle = kUntouched;
    EXPECT_EQ(OpenSPDriverNode(&handle, 1, 0, nullptr, 0), c.rc);
    debug = 0;
    EXPECT_EQ(fake::pauses_of(kSecond), c.one_second_pauses);
    EXPECT_EQ(fake::pauses_of(2 * kSecond), c.two_second_pauses);
    // The total must equal the two counts, so a pause of any other length fails the row.
    EXPECT_EQ(world().pauses_us.size(), size_t(c.one_second_pauses + c.two_second_pauses));
    if (c.rc == RC_SUCCESS) {
      EXPECT_EQ(handle, 1);
    } else {
      EXPECT_EQ(handle, kUntouched);
      EXPECT_EQ(world().lock_create_calls, 0);
      EXPECT_EQ(world().syslog.back().text, "Detected an invalid node state, State = " +
                                                std::to_string(c.reported_state) + ".\n");
    }
  }
}

TEST_F(OpenCloseTest, AProcessHoldsOneHandlePerNode) {
  fake::start_service(2, 2);
  int first = fake::open_handle(0);
  ASSERT_EQ(first, 1);
  Bytes before = snapshot();
  int handle = kUntouched, count = kUntouched;
  EXPECT_EQ(OpenSPDriverNode(&handle, 1, 0, &count, 0), RC_ALREADY_OPEN);
  EXPECT_EQ(handle, kUntouched);
  EXPECT_EQ(count, kUntouched);
  EXPECT_TRUE(region_equals(before)) << "the first handle is unaffected";
  EXPECT_EQ(record(first).Pid, world().pid);

  EXPECT_EQ(fake::open_handle(1), 2) << "another node by the same process";
  // The limit is per process and node: another pid may open node 0 while the first handle is still
  // in use, and gets the next free number.
  fake::as_process(kOtherPid, [] { EXPECT_EQ(fake::open_handle(0), 3); });
}

TEST_F(OpenCloseTest, DuplicateCheckLooksAtPidAndNodeOf1To255Only) {
  fake::start_service(2, 2);
  // A record holding our pid and node 0 on a free handle still counts.
  record(9).Pid = world().pid;
  record(9).Node = 0;
  int handle = kUntouched;
  EXPECT_EQ(OpenSPDriverNode(&handle, 1, 0, nullptr, 0), RC_ALREADY_OPEN);

  // Where handle 256's record would lie, node 0's block, is not read as one.
  fake::reset();
  fake::start_service(2, 2);
  // Record 256 would start at byte 2104 + 52 * 256 = 15416, the start of node 0's block. With our
  // pid there and a node word of 0, a search running to 256 would report node 0 as already open.
  node(0).Reserved0 = world().pid;  // its Pid word; its Node word reads 0
  EXPECT_EQ(OpenSPDriverNode(&handle, 1, 0, nullptr, 0), RC_SUCCESS);
}

TEST_F(OpenCloseTest, AFullTableFailsTheOpenAndLeavesTheRegionAsItWas) {
  fake::start_service(2, 2);
  for (int h = 1; h <= 255; ++h) fake::region()->Slots[h].Free = 0;
  // Bait: a search that went one slot too far would find handle 256 free and open it instead of
  // failing.
  fake::region()->Slots[256].Free = 1;
  Bytes before = snapshot();
  int handle = kUntouched, count = kUntouched;
  EXPECT_EQ(OpenSPDriverNode(&handle, 1, 0, &count, 0), RC_OPEN_FAILED);
  EXPECT_TRUE(region_equals(before));
  EXPECT_EQ(handle, kUntouched);
  EXPECT_EQ(count, kUntouched);
  EXPECT_FALSE(world().lock_held);
}

TEST_F(OpenCloseTest, OpenFillsTheRecordAndLeavesEventAndHeartbeatWords) {
  fake::start_service(5, 2);
  // A reference into the live region, so the checks below see what the open wrote. events_before
  // is a copy and keeps the old values.
  CallerRecord& r = record(1);
  r.ExchangeStatus = 0;
  r.HeartbeatActive = 1;
  r.EventsRegistered = 1;
  r.EventReadIndex = 4;
  r.EventReady = 1;
  CallerRecord events_before = r;
  int handle = kUntouched, count = kUntouched;
  ASSERT_EQ(OpenSPDriverNode(&handle, 4, 1, &count, 0), RC_SUCCESS);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(count, 5) << "NumMultiNodes receives SpCount";
  EXPECT_EQ(fake::region()->Slots[1].Free, 0);
  EXPECT_EQ(r.Pid, world().pid);
  EXPECT_EQ(r.BufferSize, 4096);
  EXPECT_EQ(r.ExchangeStatus, -1);
  EXPECT_EQ(r.Node, 1);
  // Compares everything from HeartbeatActive to the end of the record, so it also covers words
  // this test never set. The fields the open fills must lie before HeartbeatActive for this to
  // hold.
  EXPECT_EQ(std::memcmp(&r.HeartbeatActive, &events_before.HeartbeatActive,
                        sizeof(CallerRecord) - offsetof(CallerRecord, HeartbeatActive)),
            0);
}

TEST_F(OpenCloseTest, OpenSPDriverNodeAndOpenSPDriverForwardToTheOpen) {
  fake::start_service(2, 2);
  int handle = kUntouched, count = kUntouched;
  // The int -1 becomes 0xFFFFFFFF when passed on as unsigned, and the open refuses it as a buffer
  // size. The next call does the same with the node number.
  EXPECT_EQ(OpenSPDriverNode(&handle, -1, 0, &count, 0), RC_INVALID_BUFFER);
  EXPECT_EQ(OpenSPDriverNode(&handle, 1, -1, &count, 0), RC_OPEN_FAILED);
  EXPECT_EQ(handle, kUntouched);
  EXPECT_EQ(OpenSPDriverNode(&handle, 2, 1, &count, 0), RC_SUCCESS);
  EXPECT_EQ(record(handle).Node, 1);
  EXPECT_EQ(record(handle).BufferSize, 2048);
  EXPECT_EQ(count, 2);

  EXPECT_EQ(OpenSPDriver(&handle, 0, 0), RC_INVALID_BUFFER);
  EXPECT_EQ(OpenSPDriver(&handle, 3, 0), RC_SUCCESS);
  EXPECT_EQ(record(handle).Node, 0) << "OpenSPDriver opens node 0";
  EXPECT_EQ(record(handle).BufferSize, 3072);

  // Node 0 not ready while node 1 is: OpenSPDriver still waits on node 0.
  fake::reset();
  fake::start_service(2, 2);
  node(0).State = 3;
  handle = kUntouched;
  EXPECT_EQ(OpenSPDriver(&handle, 1, 0), RC_OPEN_FAILED);
  // SpCount is nonzero at once, so no one-second pause is spent and all 45 go to waiting for node
  // 0. Falling back to node 1 would have succeeded without a pause.
  EXPECT_EQ(fake::pauses_of(2 * kSecond), 45);
  EXPECT_EQ(handle, kUntouched);
}

TEST_F(OpenCloseTest, CloseFreesTheHandleAndClearsOnlyPidAndNode) {
  fake::start_service(2, 2);
  int handle = fake::open_handle(1, 8);
  CallerRecord& r = record(handle);
  // Set to 0 because the open left -1 here. A close that wrote -1 to this word as well would
  // otherwise go unnoticed.
  r.ExchangeStatus = 0;
  r.HeartbeatActive = 1;
  r.EventReady = 1;
  CallerRecord expected = r;
  expected.Pid = -1;
  expected.Node = -1;
  fake::forget_history();
  debug = 1;
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
  debug = 0;
  EXPECT_EQ(fake::region()->Slots[handle].Free, 1);
  // The whole record is compared with the copy in which only Pid and Node were changed, so a write
  // to any other word fails the test.
  EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0)
      << "BufferSize " << r.BufferSize << ", ExchangeStatus " << r.ExchangeStatus;
  EXPECT_EQ(r.BufferSize, 8192);
  EXPECT_TRUE(world().syslog.empty()) << "the close writes no diagnostics";
  EXPECT_TRUE(world().stdout_lines.empty());
  EXPECT_EQ(world().trace, (Lines{"shmget", "shmat", "lock", "shmdt", "close", "unlink"}));

  Bytes after_close = snapshot();
  // The slot is free and the record's Pid is -1 by now, so the caller no longer counts as the
  // owner.
  EXPECT_EQ(CloseSPDriver(handle), RC_INVALID_HANDLE) << "second close";
  EXPECT_TRUE(region_equals(after_close));
}

TEST_F(OpenCloseTest, AnotherProcessCannotCloseTheHandle) {
  fake::start_service(2, 2);
  int handle = fake::open_handle(0);
  Bytes before = snapshot();
  fake::as_process(kOtherPid, [&] { EXPECT_EQ(CloseSPDriver(handle), RC_INVALID_HANDLE); });
  EXPECT_TRUE(region_equals(before)) << "the handle stays open";
  // The refusal is decided under the lock, so that path has to release it too. The owner's close
  // that follows needs it.
  EXPECT_FALSE(world().lock_held);
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

TEST_F(OpenCloseTest, AReopenAfterCloseGetsTheLowestFreeHandleBack) {
  fake::start_service(3, 3);
  ASSERT_EQ(fake::open_handle(0), 1);
  ASSERT_EQ(fake::open_handle(1), 2);
  ASSERT_EQ(CloseSPDriver(1), RC_SUCCESS);
  // Handle 1 is free again and its record no longer names this process, so node 0 can be reopened
  // without RC_ALREADY_OPEN.
  EXPECT_EQ(fake::open_handle(0), 1);
  EXPECT_EQ(fake::open_handle(2), 3) << "handle 2 is still open on node 1";
}

}  // namespace
