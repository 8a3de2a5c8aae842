// Countdown fault injection: every exported operation is run again and again
// in a fresh world, failing its k-th shmget, shmat, lock create, unlink or
// kill (once, and from then on) for k = 1, 2, ... until a run completes
// without reaching the failure point. After each run the result must be one
// of the operation's documented codes (the specific one where the failure
// point decides it), the region must be detached, every lock taken must have
// been released exactly once, and nothing may have been written through the
// caller's pointers unless the call succeeded.
#include <gtest/gtest.h>

#include <algorithm>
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

using splink::fake::Call;
using splink::fake::world;
namespace fake = splink::fake;

constexpr int kCallCount = static_cast<int>(Call::count_);
constexpr int kLockAttempts = 45;
constexpr int kMaxCountdown = 100;  // far above any operation's calls; ends a runaway loop
constexpr int64_t kRunBudgetUs = 4 * 3600 * kSecond;  // far beyond the longest run's waits

// Placeholders for expected results that are not a fixed return code.
constexpr int kNoCode = -100;            // the failure point decides no specific code
constexpr int kSameAsBaseline = -101;    // the fault-free result
constexpr int kHeartbeatVerdict = -102;  // RC_HB_FAILED while the mark stays set, else RC_SUCCESS
constexpr int kSameAsLater = -103;       // as a later attach or lock failure

const char* const kCallNames[kCallCount] = {"shmget", "shmat", "lock_create", "unlink", "kill"};
const char* const kOtherBegins = "[other process]";
const char* const kOtherEnds = "[/other process]";

constexpr unsigned bit(Call call) { return 1u << static_cast<int>(call); }
constexpr unsigned kAttach = bit(Call::shmget) | bit(Call::shmat);
constexpr unsigned kLockFile = bit(Call::lock_create) | bit(Call::unlink);
constexpr unsigned kSignal = bit(Call::kill);

const unsigned char kRequest[] = {2, 2, 1, 0, 0, 0, 7, 8, 9};
const std::vector<unsigned char> kReply = {3, 2, 2, 0, 0, 0, 7, 8, 0x55, 0xAA};
const std::vector<unsigned char> kEvent = {4, 2, 1, 0, 0, 0, 9, 9, 1};

// What the caller passes by pointer; filled with a sentinel before each run.
struct CallerMemory {
  int handle_out;
  int nodes_out;
  unsigned char buffer[1024];
  unsigned char events[1024];
};

struct Run {
  int handle = -1;  // the handle the setup opened, if any
  CallerMemory memory;
};

// Runs `body` as another process (the one that ends a wait) whose platform
// calls are neither failed nor counted: the countdown is about the
// operation under test. Its calls are bracketed in the trace.
int as_other_process(const std::function<int()>& body) {
  fake::World& w = world();
  fake::Failure saved[kCallCount];
  std::copy(std::begin(w.failures), std::end(w.failures), saved);
  for (fake::Failure& f : w.failures) f.at = 0;
  w.trace.push_back(kOtherBegins);
  int rc = 0;
  fake::as_process(kOtherPid, [&] { rc = body(); });
  w.trace.push_back(kOtherEnds);
  std::copy(std::begin(saved), std::end(saved), w.failures);
  return rc;
}

void service_and_handle(Run& run) {
  fake::start_service();
  run.handle = fake::open_handle(0, 1);
}

void request_in_buffer(Run& run) {
  service_and_handle(run);
  std::memcpy(run.memory.buffer, kRequest, sizeof kRequest);
}

// Ends the event wait by withdrawing the registration; if that cannot be
// done (the lock file is stuck), an event ends it instead.
void deregister_events_at(int64_t time_us, int handle) {
  fake::at(time_us, [handle] {
    if (as_other_process([handle] { return DeregisterForEvents(handle); }) != RC_SUCCESS)
      fake::post_event(0, kEvent);
  });
}

// Ends the heartbeat by deregistering, retried every 5 s while it fails.
void deregister_heartbeat_at(int64_t time_us, int handle) {
  fake::at(time_us, [handle] {
    if (as_other_process([handle] { return DeRegisterForReverseHB(handle); }) != RC_SUCCESS)
      deregister_heartbeat_at(world().now_us + 5 * kSecond, handle);
  });
}

struct Operation {
  const char* id;
  void (*setup)(Run&);
  int (*call)(Run&);
  int baseline;            // result without a fault
  std::vector<int> codes;  // every result it documents
  unsigned uses;           // platform calls it makes without a fault
  int lock_code;           // its own first lock can never be taken
  int later_failure_code;  // a later attach, lock or signal fails
  int failed_unlink_code;  // its last release cannot remove the lock file
  // The wake-up signal cannot be sent: by default as later_failure_code.
  int failed_signal_code = kSameAsLater;
};

const std::vector<int> kOpenCodes = {RC_SUCCESS, RC_INVALID_BUFFER, RC_SYSTEM_ERROR,
                                     RC_TIMEOUT, RC_OPEN_FAILED,    RC_ALREADY_OPEN};
const std::vector<int> kQueryCodes = {RC_SUCCESS, RC_INVALID_BUFFER, RC_INVALID_HANDLE,
                                      RC_SYSTEM_ERROR};
const std::vector<int> kCloseCodes = {RC_SUCCESS, RC_INVALID_HANDLE, RC_CLOSE_FAILED,
                                      RC_SYSTEM_ERROR};
const std::vector<int> kExchangeCodes = {RC_SUCCESS, RC_INVALID_BUFFER, RC_INVALID_HANDLE,
                                         RC_TIMEOUT, RC_SYSTEM_ERROR};
const std::vector<int> kDeregisterCodes = {RC_SUCCESS, RC_INVALID_HANDLE, RC_TIMEOUT,
                                           RC_NOT_REGISTERED, RC_SYSTEM_ERROR};
const std::vector<int> kHeartbeatCodes = {RC_SUCCESS,        RC_HB_FAILED, RC_HB_ALREADY_REGISTERED,
                                          RC_INVALID_HANDLE, RC_TIMEOUT,   RC_SYSTEM_ERROR};
const std::vector<int> kHeartbeatEndCodes = {RC_SUCCESS, RC_HB_NOT_REGISTERED, RC_INVALID_HANDLE,
                                             RC_TIMEOUT, RC_SYSTEM_ERROR};
const std::vector<int> kBuildingBlockResults = {0, -1};
const std::vector<int> kEventCodes = {RC_SUCCESS,     RC_INVALID_HANDLE,  RC_INVALID_BUFFER,
                                      RC_TIMEOUT,     RC_ALREADY_WAITING, RC_SYSTEM_ERROR,
                                      RC_DEREGISTERED};

const Operation kOperations[] = {
    {"OpenUsbSPDriverNode", [](Run&) { fake::start_service(); },
     [](Run& r) { return OpenUsbSPDriverNode(&r.memory.handle_out, 1, 1, &r.memory.nodes_out, 0); },
     RC_SUCCESS, kOpenCodes, kAttach | kLockFile, RC_TIMEOUT, kNoCode, kSameAsBaseline},
    {"OpenSPDriverNode", [](Run&) { fake::start_service(); },
     [](Run& r) { return OpenSPDriverNode(&r.memory.handle_out, 32, 0, &r.memory.nodes_out, 0); },
     RC_SUCCESS, kOpenCodes, kAttach | kLockFile, RC_TIMEOUT, kNoCode, kSameAsBaseline},
    {"OpenSPDriver", [](Run&) { fake::start_service(); },
     [](Run& r) { return OpenSPDriver(&r.memory.handle_out, 4, 0); }, RC_SUCCESS, kOpenCodes,
     kAttach | kLockFile, RC_TIMEOUT, kNoCode, kSameAsBaseline},
    {"SpCountQuery", [](Run&) { fake::start_service(); },
     [](Run& r) { return OpenSPDriverNode(nullptr, 1, 0, &r.memory.nodes_out, 0); }, RC_SUCCESS,
     kQueryCodes, kAttach, kNoCode, kNoCode, kSameAsBaseline},
    {"CloseSPDriver", service_and_handle, [](Run& r) { return CloseSPDriver(r.handle); },
     RC_SUCCESS, kCloseCodes, kAttach | kLockFile, RC_CLOSE_FAILED, kNoCode, kSameAsBaseline},
    {"SystemDataIO",
     [](Run& r) {
       request_in_buffer(r);
       fake::answer_requests(0, kReply);
     },
     [](Run& r) { return SystemDataIO(r.handle, r.memory.buffer, 0); }, RC_SUCCESS, kExchangeCodes,
     kAttach | kLockFile | kSignal, RC_TIMEOUT, RC_TIMEOUT, kSameAsBaseline, RC_SYSTEM_ERROR},
    // A failed and a busy first attempt: the retry takes the lock and
    // signals again.
    {"SystemDataIOAfterAFailedAttempt",
     [](Run& r) {
       request_in_buffer(r);
       fake::answer_with_statuses({3, 0});
     },
     [](Run& r) { return SystemDataIO(r.handle, r.memory.buffer, 0); }, RC_SUCCESS, kExchangeCodes,
     kAttach | kLockFile | kSignal, RC_TIMEOUT, RC_TIMEOUT, kSameAsBaseline, RC_SYSTEM_ERROR},
    {"SystemDataIOAfterABusyAttempt",
     [](Run& r) {
       request_in_buffer(r);
       fake::answer_with_statuses({21, 0});
     },
     [](Run& r) { return SystemDataIO(r.handle, r.memory.buffer, 0); }, RC_SUCCESS, kExchangeCodes,
     kAttach | kLockFile | kSignal, RC_TIMEOUT, RC_TIMEOUT, kSameAsBaseline, RC_SYSTEM_ERROR},
    {"RegisterForEventsEndedByAnEvent",
     [](Run& r) {
       service_and_handle(r);
       fake::at(10 * kSecond, [] { fake::post_event(0, kEvent); });
     },
     [](Run& r) { return RegisterForEvents(r.handle, r.memory.events, 0, nullptr); }, RC_SUCCESS,
     kEventCodes, kAttach | kLockFile, RC_SYSTEM_ERROR, RC_SYSTEM_ERROR, kSameAsBaseline},
    {"RegisterForEventsEndedByDeregistration",
     [](Run& r) {
       service_and_handle(r);
       deregister_events_at(10 * kSecond, r.handle);
     },
     [](Run& r) { return RegisterForEvents(r.handle, r.memory.events, 0, nullptr); },
     RC_DEREGISTERED, kEventCodes, kAttach | kLockFile, RC_SYSTEM_ERROR, RC_SYSTEM_ERROR,
     kSameAsBaseline},
    // The reset event seen in the wait is delivered under a lock taken there.
    {"RegisterForEventsEndedByAResetEvent",
     [](Run& r) {
       service_and_handle(r);
       fake::at(10 * kSecond, [] { fake::post_reset_event(0, 7); });
     },
     [](Run& r) { return RegisterForEvents(r.handle, r.memory.events, 0, nullptr); }, RC_SUCCESS,
     kEventCodes, kAttach | kLockFile, RC_SYSTEM_ERROR, RC_SYSTEM_ERROR, kSameAsBaseline},
    {"DeregisterForEvents",
     [](Run& r) {
       service_and_handle(r);
       unsigned char event[1024];
       fake::after(kSecond, [] { fake::post_event(0, kEvent); });
       EXPECT_EQ(RegisterForEvents(r.handle, event, 0, nullptr), RC_SUCCESS) << "setup";
     },
     [](Run& r) { return DeregisterForEvents(r.handle); }, RC_SUCCESS, kDeregisterCodes,
     kAttach | kLockFile, RC_SYSTEM_ERROR, kNoCode, kSameAsBaseline},
    {"RegisterForReverseHB",
     [](Run& r) {
       service_and_handle(r);
       fake::answer_requests(0);
       deregister_heartbeat_at(12 * kSecond, r.handle);
     },
     [](Run& r) { return RegisterForReverseHB(r.handle); }, RC_SUCCESS, kHeartbeatCodes,
     kAttach | kLockFile | kSignal, RC_TIMEOUT, kHeartbeatVerdict, kSameAsBaseline},
    // Deregistered late: a failed beat is reported before anyone ends it.
    {"RegisterForReverseHBDeregisteredLate",
     [](Run& r) {
       service_and_handle(r);
       fake::answer_requests(0);
       deregister_heartbeat_at(60 * kSecond, r.handle);
     },
     [](Run& r) { return RegisterForReverseHB(r.handle); }, RC_SUCCESS, kHeartbeatCodes,
     kAttach | kLockFile | kSignal, RC_TIMEOUT, kHeartbeatVerdict, kSameAsBaseline},
    {"DeRegisterForReverseHB",
     [](Run& r) {
       service_and_handle(r);
       fake::record(r.handle).HeartbeatActive = 1;  // a heartbeat runs elsewhere
     },
     [](Run& r) { return DeRegisterForReverseHB(r.handle); }, RC_SUCCESS, kHeartbeatEndCodes,
     kAttach | kLockFile, RC_TIMEOUT, kNoCode, kSameAsBaseline},
    // The building blocks report -1 for a lock never taken and for a lock
    // file that could not be removed.
    {"LockThenUnlockSharedMemory", [](Run&) {},
     [](Run&) {
       int fd = LockSharedMemory();
       return fd < 0 ? -1 : UnLockSharedMemory(fd);
     },
     0, kBuildingBlockResults, kLockFile, -1, kNoCode, -1},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Operation& op, std::ostream* out) { *out << op.id; }

struct Fault {
  Call call;
  int k;
  bool from_on;
};

std::string describe(const Fault& f) {
  return std::string(kCallNames[static_cast<int>(f.call)]) + " call " + std::to_string(f.k) +
         (f.from_on ? " and every later one" : " once");
}

// What a run left behind, taken from the world right after the call.
struct Result {
  int rc = 0;
  bool reached = false;       // the failure point was hit
  int first_give_up = -1;     // index of the operation's first lock acquisition that gave up
  std::string lock_sequence;  // 'L' per lock taken, 'U' per release attempt, in order
  int calls_after_ending_failure = 0;  // attaches, lock attempts, signals
  bool runaway = false;                // had to be stopped from outside
  int attached = 0;
  bool lock_held = false;
  bool heartbeat_active = false;
  std::vector<unsigned char> before, after;  // caller memory and handle table
};

std::vector<unsigned char> caller_visible_state(const Run& run) {
  const auto* memory = reinterpret_cast<const unsigned char*>(&run.memory);
  std::vector<unsigned char> state(memory, memory + sizeof run.memory);
  const SharedRegion* r = fake::region();
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    const int32_t words[] = {r->Slots[h].Free, r->Records[h - 1].Pid, r->Records[h - 1].Node};
    const auto* bytes = reinterpret_cast<const unsigned char*>(words);
    state.insert(state.end(), bytes, bytes + sizeof words);
  }
  return state;
}

// The kind of platform call a trace entry records, as the fake counts them.
int kind_of(const std::string& entry) {
  if (entry == "shmget") return static_cast<int>(Call::shmget);
  if (entry == "shmat") return static_cast<int>(Call::shmat);
  if (entry == "lock" || entry == "lock-busy") return static_cast<int>(Call::lock_create);
  if (entry == "unlink") return static_cast<int>(Call::unlink);
  if (entry.rfind("kill ", 0) == 0) return static_cast<int>(Call::kill);
  return -1;
}

// Reads the trace since `start`: the release pattern of everyone, and of
// the operation's own calls (those of the other process left out) which
// lock acquisition gave up first and what it still did after a failure
// that should have ended it.
void read_trace(size_t start, const Fault* fault, Result& result) {
  const std::vector<std::string>& trace = world().trace;
  bool other = false;
  int acquisitions = 0, busy = 0, faulted_kind_calls = 0;
  bool ended = false;  // a failure the operation cannot get past has happened
  for (size_t i = start; i < trace.size(); ++i) {
    const std::string& entry = trace[i];
    if (entry == kOtherBegins || entry == kOtherEnds) other = entry == kOtherBegins;
    if (entry == "lock") result.lock_sequence += 'L';
    if (entry == "unlink") result.lock_sequence += 'U';
    int kind = kind_of(entry);
    if (other || kind < 0) continue;
    if (ended && kind != static_cast<int>(Call::unlink)) ++result.calls_after_ending_failure;
    if (entry == "lock") ++acquisitions, busy = 0;
    if (entry == "lock-busy" && ++busy == kLockAttempts) {
      if (result.first_give_up < 0) result.first_give_up = acquisitions;
      ++acquisitions, busy = 0;
      ended = true;
    }
    bool attach_or_signal =
        kind != static_cast<int>(Call::lock_create) && kind != static_cast<int>(Call::unlink);
    if (fault && kind == static_cast<int>(fault->call) && ++faulted_kind_calls == fault->k &&
        attach_or_signal)
      ended = true;
  }
}

bool runaway = false;

// Every run ends within minutes of virtual time. One that does not is
// stopped from outside, so that the loop can report it and go on: the stale
// lock file removed, the heartbeat mark cleared, the event wait cancelled,
// the exchange answered.
void stop_a_runaway(int handle) {
  if (runaway || world().now_us < kRunBudgetUs) return;
  runaway = true;
  world().lock_held = false;
  fake::region()->IoComplete = 1;
  if (handle < 1) return;
  fake::record(handle).HeartbeatActive = 0;
  fake::record(handle).EventCancel = 1;
}

Result run(const Operation& op, const Fault* fault) {
  fake::reset();
  Run state;
  std::memset(&state.memory, 0x5A, sizeof state.memory);
  op.setup(state);
  size_t start = world().trace.size();
  if (fault) fake::fail(fault->call, fault->k, fault->from_on);
  runaway = false;
  int handle = state.handle;
  fake::on_every_pause([handle] { stop_a_runaway(handle); });
  Result result;
  result.before = caller_visible_state(state);
  result.rc = op.call(state);
  result.after = caller_visible_state(state);
  if (fault) {
    const fake::Failure& f = world().failures[static_cast<int>(fault->call)];
    result.reached = f.calls >= f.at;
  }
  read_trace(start, fault, result);
  result.runaway = runaway;
  result.attached = world().attached;
  result.lock_held = world().lock_held;
  if (state.handle >= 1) result.heartbeat_active = fake::record(state.handle).HeartbeatActive != 0;
  return result;
}

// The code a reached failure point decides, or kNoCode.
int expected_code(const Operation& op, const Fault& f, const Result& r) {
  bool attach_call = f.call == Call::shmget || f.call == Call::shmat;
  int code = op.baseline;  // a failed lock create that the next attempt absorbed
  if (attach_call && f.k == 1)
    code = RC_SYSTEM_ERROR;  // the operation's own attach
  else if (r.first_give_up == 0)
    code = op.lock_code;
  else if (f.call == Call::kill && op.failed_signal_code != kSameAsLater)
    code = op.failed_signal_code;
  else if (r.first_give_up > 0 || attach_call || f.call == Call::kill)
    code = op.later_failure_code;
  else if (f.call == Call::unlink)
    code = op.failed_unlink_code;
  if (code == kSameAsBaseline) return op.baseline;
  if (code == kHeartbeatVerdict) return r.heartbeat_active ? RC_HB_FAILED : RC_SUCCESS;
  return code;
}

bool alternates(const std::string& sequence) {
  for (size_t i = 0; i < sequence.size(); ++i)
    if (sequence[i] != (i % 2 == 0 ? 'L' : 'U')) return false;
  return sequence.size() % 2 == 0;
}

void check_resources(const Result& r, bool unlink_failed) {
  EXPECT_EQ(r.attached, 0) << "the region is still attached";
  EXPECT_TRUE(alternates(r.lock_sequence))
      << "every lock taken is released exactly once; lock calls: " << r.lock_sequence;
  // A failed unlink models a lock file that could not be removed.
  EXPECT_EQ(r.lock_held, unlink_failed);
}

void check_caller_state(const Operation& op, const Result& r, const Result& baseline) {
  if (r.rc == op.baseline) {
    EXPECT_TRUE(r.after == baseline.after) << "caller memory or handle table differ from a "
                                              "fault-free run with the same result";
  } else if (r.rc != RC_SUCCESS) {
    EXPECT_TRUE(r.after == r.before) << "a failed call wrote caller memory or the handle table";
  }
}

void check_run(const Operation& op, const Fault& fault, const Result& r, const Result& baseline) {
  EXPECT_FALSE(r.runaway) << "the operation did not end by itself within " << kRunBudgetUs / kSecond
                          << " s of virtual time";
  const std::vector<int>& codes = op.codes;
  EXPECT_NE(std::find(codes.begin(), codes.end(), r.rc), codes.end())
      << "undocumented result " << r.rc;
  if (r.reached) {
    int expected = expected_code(op, fault, r);
    if (expected != kNoCode) {
      EXPECT_EQ(r.rc, expected);
    }
  } else {
    EXPECT_EQ(r.rc, op.baseline) << "the failure point was never reached";
  }
  // A failed attach, a lost signal or a lock never obtained ends the
  // operation: it only detaches and releases after it.
  EXPECT_EQ(r.calls_after_ending_failure, 0) << "the operation went on after the failure";
  check_resources(r, r.reached && fault.call == Call::unlink);
  check_caller_state(op, r, baseline);
}

class FaultInjection : public testing::TestWithParam<Operation> {};

TEST_P(FaultInjection, EveryFailingCallLeavesADocumentedCodeAndNoResourceBehind) {
  const Operation& op = GetParam();
  Result baseline = run(op, nullptr);
  ASSERT_EQ(baseline.rc, op.baseline) << "fault-free run";
  check_resources(baseline, false);
  int runs = 1;
  for (int c = 0; c < kCallCount; ++c) {
    for (bool from_on : {false, true}) {
      int k = 1;
      for (;; ++k) {
        ASSERT_LE(k, kMaxCountdown) << "the countdown does not end";
        Fault fault{static_cast<Call>(c), k, from_on};
        SCOPED_TRACE(std::string(op.id) + ", failing " + describe(fault));
        Result r = run(op, &fault);
        ++runs;
        if (k == 1) {
          EXPECT_EQ(r.reached, (op.uses & bit(fault.call)) != 0) << "whether the call is made";
        }
        check_run(op, fault, r, baseline);
        if (!r.reached) break;
      }
      RecordProperty(std::string(kCallNames[c]) + (from_on ? "_from_on" : "_once"), k - 1);
    }
  }
  RecordProperty("runs", runs);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, FaultInjection, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
