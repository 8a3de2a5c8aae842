// Event wait and delivery on the fake platform: admission, registration, the
// per-handle read position, filters, length limits, the reset event,
// withdrawal, and the words a corrupted region can hold.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

using namespace splink;
using namespace splink::fake;

// The tests drive registration, waiting and withdrawal on a simulated clock. A typical test opens
// a handle, uses register_idle to reach a known read position, schedules posts, resets or rival
// calls with at or after, and then makes the blocking call, during whose pauses those actions run.
// What happened is judged from the return code, the caller record, the recorded pauses and a
// buffer filled beforehand with kUntouched. An action must be scheduled before the call that is to
// meet it, because that call does not return until something ends its wait. Loops that open a
// handle per case start from fresh_world, since the clock, region and pauses are shared state.
constexpr int64_t kLook = 3 * kSecond;
constexpr unsigned char kUntouched = 0xAA;
// Laid out like a ring event: type 5, command length 3, data length 1 as two bytes with the low
// one first, two zero bytes, then the command 5, 2, 16. The single data byte, the reset code,
// belongs at index 9.
const Bytes kResetPrefix = {5, 3, 1, 0, 0, 0, 5, 2, 16};

// A ring event: Type 3, the command bytes, then `data` bytes counting up.
Bytes make_event(const Bytes& command, int data = 0) {
  // The header takes six bytes, so the command starts at index 6 and the data right after it.
  // make_event({0x33}, 2) gives 3, 1, 2, 0, 0, 0, 0x33, 0x40, 0x41, nine bytes in all.
  Bytes m = {3,
             static_cast<unsigned char>(command.size()),
             static_cast<unsigned char>(data & 0xFF),
             static_cast<unsigned char>(data >> 8),
             0,
             0};
  for (unsigned char b : command) m.push_back(b);
  // The data would reach the fill value 0xAA only at i = 106, far above the lengths used here, so
  // a data byte that was never copied cannot pass for a delivered one.
  for (int i = 0; i < data; ++i) m.push_back(static_cast<unsigned char>(0x40 + i));
  return m;
}

// A full slot whose header claims `command` + `data` bytes. Its command
// begins 0x5A, 0: the filter "\x5A" matches it at any CommandLength above 0.
Bytes claimed_event(int command, int data) {
  Bytes m(SPLINK_RING_SLOT_SIZE, 0x5A);
  // Index 7 is the second command byte. A filter's ending zero takes part in the comparison, so
  // without this zero the one-byte filter would differ from any command of two or more bytes.
  m[7] = 0;
  m[1] = static_cast<unsigned char>(command);
  // A data length of 256 is stored as 0 and 1, so reading the low byte alone would make the event
  // look as if it had no data.
  m[2] = static_cast<unsigned char>(data & 0xFF);
  m[3] = static_cast<unsigned char>(data >> 8);
  return m;
}

// This is the form a waiting call delivers: the nine prefix bytes, the code, and five zeros, 15
// bytes together. InitResetEventBuff called on its own is expected to write just the first ten.
Bytes reset_event_bytes(unsigned char code) {
  Bytes m = kResetPrefix;
  m.push_back(code);
  m.insert(m.end(), 5, 0);
  return m;
}

// The default size equals the 1 KB that open_on requests by default. A test that opens its handle
// with a larger buffer must pass the matching size here.
Bytes fresh_buffer(size_t size = 1024) { return Bytes(size, kUntouched); }

// The event at the start of `buffer`, with the byte after it still untouched.
testing::AssertionResult holds(const Bytes& buffer, const Bytes& message) {
  // The buffer has to be at least one byte longer than the message, because the byte behind the
  // message is read as well. That extra byte is what exposes a copy that runs too long.
  if (!std::equal(message.begin(), message.end(), buffer.begin()))
    return testing::AssertionFailure() << "buffer does not start with the message";
  if (buffer[message.size()] != kUntouched)
    return testing::AssertionFailure() << "byte " << message.size() << " was written";
  return testing::AssertionSuccess();
}

bool all_untouched(const Bytes& buffer) {
  for (unsigned char b : buffer)
    if (b != kUntouched) return false;
  return true;
}

// Comparing the raw bytes covers the fields no test names, so a refused call that altered any part
// of the record is noticed.
bool same_record(const CallerRecord& a, const CallerRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The call is given no buffer length; the limit it applies is the BufferSize kept in the handle's
// record. It also registers the handle when needed, so the same helper serves for first and later
// calls.
int wait_for_event(int handle, Bytes& buffer, int16_t count = 0,
                   const char* const* filters = nullptr) {
  return RegisterForEvents(handle, buffer.data(), count, filters);
}

// A page that faults on any access: a filter list that must never be read.
const char* const* unreadable_filters() {
  // The page is mapped once, at first use, and stays mapped for the rest of the process, so the
  // cases that use it share one address.
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) ADD_FAILURE() << "no guard page";
  return static_cast<const char* const*>(page);
}

void fresh_world() {
  reset();
  debug = 0;
}

int64_t now() { return world().now_us; }

// The next call on `handle` waits (no phantom from an empty slot) until
// `event` is posted on node 0 five seconds later, then delivers exactly it.
void expect_waits_then_takes(int handle, const Bytes& event) {
  // The time is fixed before the call so that the last check can compare against it. The action
  // borrows the event by reference, which holds because it runs while the call below is still
  // waiting.
  int64_t posted_at = now() + 5 * kSecond;
  at(posted_at, [&] { post_event(0, event); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, event));
  // A phantom taken from an empty or already read slot would end the call at its starting time,
  // five seconds too early.
  EXPECT_GE(now(), posted_at);
}
// Counts pauses of every length, while pauses_of counts those of one length. An equal count before
// and after a call shows that the call returned without waiting.
size_t pauses_made() { return world().pauses_us.size(); }

class EventsTest : public testing::Test {
 protected:
  void SetUp() override { fresh_world(); }
  // This sees only the state at the end of a test. Loops that call fresh_world therefore check
  // expect_frame_closed at the end of each case too, before the next reset replaces what it looks
  // at.
  void TearDown() override { expect_frame_closed(); }
};

// Service up (nodes 0 and 1 ready), one handle open on node `n`.
int open_on(int n = 0, int buffer_kb = 1) {
  start_service(2, 2);
  return open_handle(n, buffer_kb);
}

// A first call that an event posted a second later ends: the handle is then
// registered with nothing unread.
void register_idle(int handle, int n = 0) {
  // The event has to arrive during the wait, because a first registration skips what is already in
  // the ring. On a fresh ring it lands in slot 0 and leaves both the read and the write position
  // at 1, the starting point for the slot numbers in later tests.
  after(kSecond, [n] { post_event(n, make_event({0x01})); });
  Bytes buffer = fresh_buffer();
  ASSERT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  // A failed ASSERT here ends this helper but not the test that called it.
  ASSERT_EQ(record(handle).EventReadIndex, node(n).EventWriteIndex);
}

// Where a call must return without waiting, a withdrawal half a minute on
// ends a wrong wait, so that it fails the test instead of running away.
void end_a_wrong_wait(int handle) {
  // The withdrawal makes the call return RC_DEREGISTERED, which differs from the result these
  // tests expect. Thirty seconds is well beyond the few seconds their rightful waits take, so
  // those are not cut short.
  after(30 * kSecond, [handle] { DeregisterForEvents(handle); });
}

// ---------------------------------------------------------------------------
// Admission
// ---------------------------------------------------------------------------

TEST_F(EventsTest, ArgumentsAreRefusedBeforeTheRegionIsTouched) {
  Bytes buffer = fresh_buffer();
  // The gap is in the last place, so the argument check has to go through all three entries and
  // not stop at the first.
  const char* third_missing[] = {"\x10", "\x11", nullptr};
  // The order of the checks shows in the results: a bad handle with a null buffer gives
  // RC_INVALID_HANDLE. Handle 1 is not open, yet the buffer error is reported, since nothing has
  // been looked up. A count of -1 is refused here because the list is null; with a list it means
  // no filters.
  struct Case {
    int handle;
    unsigned char* event_buffer;
    int16_t count;
    const char* const* filters;
    int rc;
  } cases[] = {
      {0, nullptr, 0, nullptr, RC_INVALID_HANDLE},
      {257, nullptr, 0, nullptr, RC_INVALID_HANDLE},
      {-1, nullptr, 0, nullptr, RC_INVALID_HANDLE},
      {256, nullptr, 0, nullptr, RC_INVALID_HANDLE},
      {256, buffer.data(), 0, nullptr, RC_INVALID_HANDLE},
      {1, nullptr, 0, nullptr, RC_INVALID_BUFFER},
      {1, buffer.data(), -1, nullptr, RC_INVALID_BUFFER},
      {1, buffer.data(), 2, nullptr, RC_INVALID_BUFFER},
      {1, buffer.data(), 3, third_missing, RC_INVALID_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("handle " + std::to_string(c.handle) + " count " + std::to_string(c.count));
    EXPECT_EQ(RegisterForEvents(c.handle, c.event_buffer, c.count, c.filters), c.rc);
    EXPECT_TRUE(world().trace.empty()) << "the region was looked up";
  }
  for (int handle : {0, 257, -1, 256}) {
    EXPECT_EQ(DeregisterForEvents(handle), RC_INVALID_HANDLE) << handle;
    EXPECT_TRUE(world().trace.empty()) << handle;
  }
  EXPECT_TRUE(all_untouched(buffer));
  // No service was started in this test, so the segment would exist only if one of the calls had
  // created it.
  EXPECT_FALSE(world().segment_exists);
}

// The failures that need the region; each leaves the record as it was.
struct RegionCase {
  const char* name;
  // Runs once the handle is open, so it can damage state that a successful open depends on.
  std::function<void(int handle)> arrange;
  int rc;
  // The expected total as well as the number of one-second pauses; run_region_cases checks both,
  // so a pause of another length fails the case.
  int one_second_pauses;
  // Counts a lock actually obtained. Trying in vain against a lock held elsewhere leaves it false.
  bool takes_lock;
};

void run_region_cases(const std::vector<RegionCase>& cases,
                      const std::function<int(int handle)>& operation) {
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    int handle = open_on(0);
    c.arrange(handle);
    // Taken after arrange, so the damage itself is part of what the refused call must leave alone.
    CallerRecord before = record(handle);
    int takes = world().lock_takes;
    // Discards pauses from setting the case up, leaving those of the operation under test. The
    // lock counter is compared as a difference for the same reason.
    world().pauses_us.clear();
    EXPECT_EQ(operation(handle), c.rc);
    world().lock_held = false;  // a lock held by someone else in the case
    EXPECT_TRUE(same_record(before, record(handle)));
    EXPECT_EQ(pauses_of(kSecond), c.one_second_pauses);
    EXPECT_EQ(pauses_made(), static_cast<size_t>(c.one_second_pauses));
    EXPECT_EQ(world().lock_takes - takes, c.takes_lock ? 1 : 0);
    expect_frame_closed();
  }
}

void hold_lock_elsewhere(int) { world().lock_held = true; }
void service_not_ready(int) { region()->SpCount = 0; }
// The number picks which coming call fails: 1 is the next one. The lock test further on passes 2,
// which lets one lock through and fails the one after it.
void fail_lookup(int) { fail(Call::shmget, 1); }
void fail_attach(int) { fail(Call::shmat, 1); }
void free_slot(int handle) { region()->Slots[handle].Free = 1; }

TEST_F(EventsTest, RegisterRefusesWhatTheRegionSaysAgainst) {
  // Two limits show up here. Waiting for the service or the node gives up with RC_TIMEOUT after 45
  // one-second pauses, while waiting for the lock gives up with RC_SYSTEM_ERROR after 44. Nodes -1
  // and 16 lie just outside the range 0 to 15. No case gets as far as holding the lock.
  std::vector<RegionCase> cases = {
      {"handle free", free_slot, RC_INVALID_HANDLE, 0, false},
      {"node -1", [](int h) { record(h).Node = -1; }, RC_INVALID_HANDLE, 0, false},
      {"node 16", [](int h) { record(h).Node = 16; }, RC_INVALID_HANDLE, 0, false},
      {"node INT_MIN", [](int h) { record(h).Node = INT_MIN; }, RC_INVALID_HANDLE, 0, false},
      {"State 0", [](int) { node(0).State = 0; }, RC_SYSTEM_ERROR, 0, false},
      {"State 2 throughout", [](int) { node(0).State = 2; }, RC_TIMEOUT, 45, false},
      {"service not ready", service_not_ready, RC_TIMEOUT, 45, false},
      {"lock held elsewhere", hold_lock_elsewhere, RC_SYSTEM_ERROR, 44, false},
      {"segment not found", fail_lookup, RC_SYSTEM_ERROR, 0, false},
      {"segment not attached", fail_attach, RC_SYSTEM_ERROR, 0, false},
  };
  run_region_cases(cases, [](int handle) {
    Bytes buffer = fresh_buffer();
    int rc = wait_for_event(handle, buffer);
    EXPECT_TRUE(all_untouched(buffer));
    return rc;
  });
}

// Only State 0 at the start is refused; the node wait then tests for 1 alone.
TEST_F(EventsTest, TheNodeWaitEndsWhenStateReadsOne) {
  int handle = open_on(0);
  // A start at 0 would be refused at once, so the state begins at 2 and drops to 0 only when the
  // node wait is under way, where 0 must neither end the wait nor fail the call.
  node(0).State = 2;
  at(now() + 2 * kSecond, [] { node(0).State = 0; });
  at(now() + 5 * kSecond, [] { node(0).State = 1; });
  // Posted after the node became ready at five seconds, because the registration that follows
  // would skip an event already in the ring.
  at(now() + 9 * kSecond, [] { post_event(0, make_event({0x21})); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  // The state is tested at 0, 1, 2, 3, 4 and 5 seconds, with a pause between tests. The later wait
  // for the event pauses for kLook at a time and does not count here.
  EXPECT_EQ(pauses_of(kSecond), 5);
  EXPECT_TRUE(holds(buffer, make_event({0x21})));
}

TEST_F(EventsTest, DeregisterRefusesWhatTheRegionSaysAgainst) {
  // A free or unregistered handle is found out only under the lock here, whereas registering on a
  // free handle is refused before the lock is taken.
  std::vector<RegionCase> cases = {
      {"handle free", free_slot, RC_INVALID_HANDLE, 0, true},
      {"never registered", [](int) {}, RC_NOT_REGISTERED, 0, true},
      {"service not ready", service_not_ready, RC_TIMEOUT, 45, false},
      {"lock held elsewhere", hold_lock_elsewhere, RC_SYSTEM_ERROR, 44, false},
      {"segment not found", fail_lookup, RC_SYSTEM_ERROR, 0, false},
      {"segment not attached", fail_attach, RC_SYSTEM_ERROR, 0, false},
  };
  run_region_cases(cases, DeregisterForEvents);
}

TEST_F(EventsTest, DeregisterDoesNotLookAtTheNode) {
  int handle = open_on(0);
  register_idle(handle);
  // Registering with this node value is refused, but withdrawal must still work, or a handle with
  // a damaged node could not be withdrawn.
  record(handle).Node = 16;
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  EXPECT_EQ(record(handle).EventsRegistered, 0);
  // No call is waiting to pick the withdrawal up, so the flag stays set for the next registration
  // to report.
  EXPECT_EQ(record(handle).EventCancel, 1);
}

// ---------------------------------------------------------------------------
// Registration and the read position
// ---------------------------------------------------------------------------

TEST_F(EventsTest, FirstRegistrationRecordsTheCallerAndSkipsEarlierEvents) {
  // Node 1 rather than 0, so that a call which ignored the handle's own node would be caught. The
  // two early events fill slots 0 and 1; the call starts at slot 2 and moves the read position to
  // 3 before anything has arrived.
  int handle = open_on(1);
  post_event(1, make_event({0x31}));
  post_event(1, make_event({0x32}));
  CallerRecord during{};
  // Copies the record in mid-wait. The checks come after the call, when the waiting flag has
  // already been cleared.
  after(4 * kSecond, [&] { during = record(handle); });
  after(7 * kSecond, [] { post_event(1, make_event({0x33}, 2)); });
  Bytes buffer = fresh_buffer();
  as_process(9001, [&] { EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS); });

  EXPECT_TRUE(holds(buffer, make_event({0x33}, 2)));
  EXPECT_EQ(during.EventsRegistered, 1);
  EXPECT_EQ(during.EventPid, 9001);  // the registering process, not the opener
  EXPECT_EQ(during.EventHandle, handle);
  EXPECT_EQ(during.EventNode, 1);
  EXPECT_EQ(during.EventWaiting, 1);
  EXPECT_EQ(during.EventReady, 0);
  EXPECT_EQ(during.EventReadIndex, 3);  // slot 2 taken, the wait is for it
  const CallerRecord& after_call = record(handle);
  // Still 3, because the position was advanced when the wait began and delivery does not advance
  // it a second time.
  EXPECT_EQ(after_call.EventReadIndex, 3);
  EXPECT_EQ(after_call.EventWaiting, 0);
  EXPECT_EQ(after_call.EventReady, 0);
  EXPECT_EQ(after_call.EventCancel, 0);
  EXPECT_EQ(after_call.EventsRegistered, 1);
}

// The event words outlive a close. A handle number handed out again, to
// another process or on another node, must start a registration of its own:
// going on with the last owner's read position would deliver the new node's
// slots that were never posted (all zero) or the old owner's events.
TEST_F(EventsTest, AReusedHandleNumberRegistersAfresh) {
  struct Case {
    const char* name;
    int second_node;
    int second_pid;
  } cases[] = {
      {"same process, another node", 1, 4242},
      {"another process, the same node", 0, kOtherPid},
      {"another process, another node", 1, kOtherPid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    start_service(2, 2);
    int first = open_handle(0);
    register_idle(first);
    post_event(0, make_event({0x40, 0x07}));  // read by nobody: the owner closes first
    post_event(0, make_event({0x41, 0x13}));
    ASSERT_EQ(CloseSPDriver(first), RC_SUCCESS);
    ASSERT_EQ(record(first).EventsRegistered, 1) << "the close leaves the words";

    int second = -1;
    as_process(c.second_pid, [&] { second = open_handle(c.second_node); });
    ASSERT_EQ(second, first) << "the lowest free handle comes back";
    const Bytes posted = make_event({0x55});
    after(5 * kSecond, [&] { post_event(c.second_node, posted); });
    Bytes buffer = fresh_buffer();
    as_process(c.second_pid, [&] { EXPECT_EQ(wait_for_event(second, buffer), RC_SUCCESS); });
    EXPECT_TRUE(holds(buffer, posted)) << "only what was posted after the registration";
    EXPECT_EQ(record(second).EventNode, c.second_node);
    EXPECT_EQ(record(second).EventPid, c.second_pid);
    as_process(c.second_pid, [&] { ASSERT_EQ(CloseSPDriver(second), RC_SUCCESS); });
    expect_frame_closed();
  }
}

// A reused handle number whose last owner died while it waited: the record
// still says a call waits, but it is not the caller's, so no
// RC_ALREADY_WAITING and no withdrawal of the dead owner's is reported.
TEST_F(EventsTest, ARegistrationLeftByADeadWaiterDoesNotBlockTheNextOwner) {
  int handle = open_on(0);
  CallerRecord& r = record(handle);
  r.EventsRegistered = 1;
  r.EventWaiting = 1;
  r.EventCancel = 1;
  r.EventPid = kOtherPid;
  r.EventHandle = handle;
  r.EventNode = 0;
  r.EventReadIndex = 9;
  const Bytes posted = make_event({0x66});
  after(4 * kSecond, [&] { post_event(0, posted); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, posted));
  EXPECT_EQ(record(handle).EventPid, world().pid);
}

TEST_F(EventsTest, UnreadEventsComeOnePerCallInRingOrderThenTheCallWaits) {
  int handle = open_on(0);
  register_idle(handle);
  const Bytes events[] = {make_event({0x41}), make_event({0x42}, 3), make_event({0x43, 0x44})};
  for (const Bytes& e : events) post_event(0, e);
  size_t pauses = pauses_made();
  end_a_wrong_wait(handle);
  for (int i = 0; i < 3; ++i) {
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, events[i])) << i;
    // register_idle left the position at 1, so delivering slots 1, 2 and 3 leaves it at 2, 3 and
    // 4.
    EXPECT_EQ(record(handle).EventReadIndex, 2 + i);
    EXPECT_EQ(record(handle).EventReady, 0);
  }
  EXPECT_EQ(pauses_made(), pauses) << "unread events are delivered without a pause";

  world().pauses_us.clear();
  after(7 * kSecond, [] { post_event(0, make_event({0x45})); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x45})));
  EXPECT_EQ(pauses_of(kLook), 3);  // looks at 0, 3 and 6 s; seen at 9 s
  EXPECT_EQ(pauses_made(), 3u);
}

TEST_F(EventsTest, ReadPositionWrapsFromFifteenToZero) {
  start_service(2, 2);
  // Set before the handle registers, because registration takes its position from here: it waits
  // on slot 14 and the read position becomes 15.
  node(0).EventWriteIndex = 14;
  int handle = open_handle(0);
  register_idle(handle);  // its event went into slot 14
  ASSERT_EQ(record(handle).EventReadIndex, 15);
  post_event(0, make_event({0x51}));
  post_event(0, make_event({0x52}));
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x51})));
  EXPECT_EQ(record(handle).EventReadIndex, 0);
  buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x52})));
  // The first event lay in slot 15 and the second in slot 0, so two deliveries carry the position
  // from 15 over 0 to 1.
  EXPECT_EQ(record(handle).EventReadIndex, 1);
}

TEST_F(EventsTest, SixteenEventsWhileIdleLeaveNothingUnread) {
  int handle = open_on(0);
  register_idle(handle);
  // Sixteen posts move the write position from 1 once round the ring and back to 1. Equal
  // positions mean nothing is unread, so these events are passed by and the next call has to wait
  // for a seventeenth.
  for (int i = 0; i < 16; ++i) post_event(0, make_event({static_cast<unsigned char>(0x60 + i)}));
  world().pauses_us.clear();
  after(4 * kSecond, [] { post_event(0, make_event({0x7F})); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x7F})));
  EXPECT_EQ(pauses_of(kLook), 2);
}

TEST_F(EventsTest, HandlesOnOneNodeReadTheRingIndependently) {
  int first = open_on(0);
  int second = -1;
  as_process(5000, [&] { second = open_handle(0); });
  register_idle(first);
  register_idle(second);  // its event is still unread for the first handle
  // The marker has the same bytes as the event register_idle posts. After the second registration
  // the first handle stands at slot 1 and the second at slot 2; a and b go into slots 2 and 3,
  // leaving three events unread for one handle and two for the other.
  const Bytes marker = make_event({0x01}), a = make_event({0x11}), b = make_event({0x12});
  post_event(0, a);
  post_event(0, b);
  struct Step {
    int handle;
    Bytes expected;
  } steps[] = {{second, a}, {first, marker}, {first, a}, {second, b}, {first, b}};
  // The steps alternate between the handles, so a read position shared by the node would hand one
  // of them the wrong event.
  for (const Step& s : steps) {
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(s.handle, buffer), RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, s.expected)) << s.handle;
  }
  EXPECT_EQ(record(first).EventReadIndex, record(second).EventReadIndex);
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

TEST_F(EventsTest, FiltersPassOverMatchingEventsAndTheCallGoesOn) {
  const Bytes next = make_event({0x77}, 2);  // matches none of the filters
  // A filter is compared over the length of the event's command, its ending zero counting as a
  // byte. Command 0x10, 0x20 against "\x10" sets 0x20 against 0 and differs; command 0x10, 0x00
  // agrees. With a command of length 0 nothing is left to differ, so a filter matches it.
  struct Case {
    const char* name;
    Bytes command;
    std::vector<const char*> filters;
    bool passed_over;
  } cases[] = {
      {"equal command", {0x10, 0x20}, {"\x10\x20"}, true},
      {"different command", {0x10, 0x20}, {"\x10\x21"}, false},
      {"second filter matches", {0x10, 0x20}, {"\x33", "\x10\x20"}, true},
      {"CommandLength 0", {}, {"\x33"}, true},
      {"longer filter, equal over the command", {0x10, 0x20}, {"\x10\x20\x30"}, true},
      {"shorter filter, command goes on", {0x10, 0x20}, {"\x10"}, false},
      {"shorter filter, zero where it ends", {0x10, 0x00}, {"\x10"}, true},
      {"shorter filter, differs before its end", {0x11, 0x00}, {"\x10"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    const Bytes candidate = make_event(c.command, 1);
    post_event(0, candidate);
    post_event(0, next);
    end_a_wrong_wait(handle);
    size_t pauses = pauses_made();
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(
        wait_for_event(handle, buffer, static_cast<int16_t>(c.filters.size()), c.filters.data()),
        RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, c.passed_over ? next : candidate));
    EXPECT_EQ(pauses_made(), pauses);
    // Both events are used up when the candidate is passed over, so the positions meet at 3.
    // Otherwise the second event is still unread and the read position is 2. Neither value is near
    // the wrap at 16.
    EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex - (c.passed_over ? 0 : 1));
    EXPECT_EQ(record(handle).EventReady, 0);
    expect_frame_closed();
  }
}

TEST_F(EventsTest, AFilteredLastEventLeavesTheCallWaiting) {
  int handle = open_on(0);
  register_idle(handle);
  post_event(0, make_event({0x10}));
  world().pauses_us.clear();
  after(5 * kSecond, [] { post_event(0, make_event({0x10})); });
  after(8 * kSecond, [] { post_event(0, make_event({0x12})); });
  const char* filters[] = {"\x10"};
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer, 1, filters), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x12})));
  // The unread event is passed over before the first pause. The look at 6 seconds passes over the
  // second one and moves on to the next slot, and the look at 9 seconds finds the event that no
  // filter matches.
  EXPECT_EQ(pauses_of(kLook), 3);
  EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex);
}

TEST_F(EventsTest, NoFiltersGivenMeansNoneIsReadOrApplied) {
  const char* matching[] = {""};
  // A count of zero or below with a list means no filters and the list is not read. The same
  // negative count with a null list is refused by the argument checks.
  struct Case {
    int16_t count;
    const char* const* filters;
  } cases[] = {
      {0, nullptr},
      {0, unreadable_filters()},
      {-1, unreadable_filters()},
      {INT16_MIN, unreadable_filters()},
      {-1, matching},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    const Bytes no_command = make_event({}, 4);  // any filter would match it
    post_event(0, no_command);
    end_a_wrong_wait(handle);
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer, c.count, c.filters), RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, no_command));
    expect_frame_closed();
  }
}

// ---------------------------------------------------------------------------
// Length limits
// ---------------------------------------------------------------------------

// After a refused event: nothing was written, and the event is not offered
// again, so the next call waits for a new one.
void expect_refusal_consumes(int handle, Bytes& buffer) {
  EXPECT_TRUE(all_untouched(buffer));
  size_t pauses = pauses_made();
  after(4 * kSecond, [] { post_event(0, make_event({0x09})); });
  // As large as the caller's buffer, because the handle may have been opened for more than the
  // default 1 KB.
  Bytes next = fresh_buffer(buffer.size());
  EXPECT_EQ(wait_for_event(handle, next), RC_SUCCESS);
  EXPECT_TRUE(holds(next, make_event({0x09})));
  // Had the refused event stayed unread, the call would have met it again without any pause.
  EXPECT_GT(pauses_made(), pauses);
}

TEST_F(EventsTest, EventsMustBeShorterThanTheBufferSize) {
  struct Case {
    int length;
    int rc;
  } cases[] = {{19, RC_SUCCESS}, {20, RC_INVALID_BUFFER}, {21, RC_INVALID_BUFFER}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    // Lowered only now, directly in the record, so that the limit applies to the event under test
    // and not to the one register_idle takes.
    record(handle).BufferSize = 20;
    // Six header bytes and four command bytes make ten, and the data fills the rest: length 19
    // takes nine data bytes.
    const Bytes event = make_event({0x21, 0x22, 0x23, 0x24}, c.length - 10);
    ASSERT_EQ(event.size(), static_cast<size_t>(c.length));
    post_event(0, event);
    end_a_wrong_wait(handle);
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), c.rc);
    // The position moves past the event whether it was delivered or refused; otherwise one
    // oversized event would block the handle for good.
    EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex);
    EXPECT_EQ(record(handle).EventWaiting, 0);
    if (c.rc == RC_SUCCESS)
      EXPECT_TRUE(holds(buffer, event));
    else
      expect_refusal_consumes(handle, buffer);
    expect_frame_closed();
  }
}

TEST_F(EventsTest, AHeaderClaimingMoreThanItsSlotIsRefusedBeforeFiltering) {
  const char* matching[] = {"\x5A"};  // names the command of every refused slot
  // The claimed size is 6 + command + data. 250 gives exactly 256 and passes; 251 gives 257 and is
  // refused even where the filter matches, so the size is checked before the filters. The largest
  // claim also exceeds the 32 KB buffer, yet yields RC_SYSTEM_ERROR and not RC_INVALID_BUFFER, so
  // the slot limit comes first.
  struct Case {
    int command, data;
    bool filtered;
    int rc;
  } cases[] = {
      {250, 0, false, RC_SUCCESS},       // 256 bytes: exactly the slot
      {0, 251, false, RC_SYSTEM_ERROR},  // 257
      {251, 0, true, RC_SYSTEM_ERROR},   // 257, and a filter would pass it over
      {1, 256, false, RC_SYSTEM_ERROR},  // DataLength's high byte
      {255, 65535, false, RC_SYSTEM_ERROR}, {255, 65535, true, RC_SYSTEM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " + " + std::to_string(c.data));
    fresh_world();
    int handle = open_on(0, 32);  // so the buffer size alone would not refuse them
    register_idle(handle);
    const Bytes slot = claimed_event(c.command, c.data);
    post_event(0, slot);
    end_a_wrong_wait(handle);
    Bytes buffer = fresh_buffer(32 * 1024);
    EXPECT_EQ(wait_for_event(handle, buffer, c.filtered ? 1 : 0, c.filtered ? matching : nullptr),
              c.rc);
    EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex);
    if (c.rc == RC_SUCCESS)
      EXPECT_TRUE(holds(buffer, slot));
    else
      expect_refusal_consumes(handle, buffer);
    expect_frame_closed();
  }
}

// ---------------------------------------------------------------------------
// The reset event
// ---------------------------------------------------------------------------

TEST_F(EventsTest, InitResetEventBuffCarriesTheCodesLowByte) {
  // The returned value is the low byte taken as unsigned: 263 is 256 + 7 and gives 7, and -1 gives
  // 255 rather than -1.
  struct Case {
    int32_t code;
    int low_byte;
  } cases[] = {{0x1234, 0x34}, {256, 0}, {263, 7}, {-1, 0xFF}};
  for (const Case& c : cases) {
    region()->ResetEventCode = c.code;
    // Ten bytes for the message and one more for the check that nothing was written behind it.
    Bytes message = fresh_buffer(11);
    EXPECT_EQ(InitResetEventBuff(region(), message.data()), c.low_byte) << c.code;
    Bytes expected = kResetPrefix;
    expected.push_back(static_cast<unsigned char>(c.low_byte));
    EXPECT_TRUE(holds(message, expected)) << c.code;
    // Building the message leaves the pending code alone; it is the delivering call that clears
    // it.
    EXPECT_EQ(region()->ResetEventCode, c.code);
  }
  EXPECT_TRUE(world().trace.empty());
}

TEST_F(EventsTest, APendingResetEventComesFirstWhateverTheFilters) {
  // These are the command bytes 5, 2, 16 of the reset event itself, so applying filters to it
  // would suppress it.
  const char* naming_it[] = {"\x05\x02\x10"};
  // 256 has a low byte of 0 but is still pending, so the whole code has to be tested for zero and
  // not just the byte that is sent.
  struct Case {
    int32_t code;
    unsigned char data_byte;
  } cases[] = {{0x1A7, 0xA7}, {256, 0}, {263, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    post_event(0, make_event({0x61}));
    post_reset_event(0, c.code);
    end_a_wrong_wait(handle);
    size_t pauses = pauses_made();
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer, 1, naming_it), RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, reset_event_bytes(c.data_byte)));
    // Clearing the code and node makes the reset a one-time delivery: the following call gets the
    // ring event instead of the same reset again.
    EXPECT_EQ(region()->ResetEventCode, 0);
    EXPECT_EQ(region()->ResetEventNode, -1);
    EXPECT_EQ(record(handle).EventWaiting, 0);
    EXPECT_EQ(record(handle).EventReady, 0);
    EXPECT_EQ(pauses_made(), pauses);

    buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);  // the ring event is still there
    EXPECT_TRUE(holds(buffer, make_event({0x61})));
    expect_frame_closed();
  }
}

TEST_F(EventsTest, AResetEventForAnotherNodeIsLeftPending) {
  // Covers other nodes inside the range, 1 and 15, and values that name no node at all. None may
  // be taken for node 0, and none may be cleared by this call.
  for (int32_t reset_node : {1, 15, 16, 99, -1, INT_MIN}) {
    SCOPED_TRACE(reset_node);
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    region()->ResetEventNode = reset_node;
    region()->ResetEventCode = 5;
    after(4 * kSecond, [] { post_event(0, make_event({0x62})); });
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
    EXPECT_TRUE(holds(buffer, make_event({0x62})));
    EXPECT_EQ(region()->ResetEventCode, 5);
    EXPECT_EQ(region()->ResetEventNode, reset_node);
    expect_frame_closed();
  }
}

TEST_F(EventsTest, AResetEventFromTheWaitLeavesNoPhantomAndLosesNoEvent) {
  int handle = open_on(0);
  register_idle(handle);
  // The slot the coming call will wait on. It advances the read position past this slot at once,
  // although the reset that ends the wait puts nothing in the ring.
  const int32_t slot = node(0).EventWriteIndex;
  after(4 * kSecond, [] { post_reset_event(0, 0x33); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, reset_event_bytes(0x33)));
  // Left one further on, the read position would differ from the write position, and the next call
  // would take the empty slot for an unread event.
  EXPECT_EQ(record(handle).EventReadIndex, slot) << "the slot waited on is given back";

  // The next call waits for the event that lands in that slot, and takes it once.
  const Bytes later = make_event({0x63}, 5);
  expect_waits_then_takes(handle, later);

  const Bytes last = make_event({0x64});
  // A second round shows that the first event was used up and is not delivered again.
  expect_waits_then_takes(handle, last);
}

// Another thread withdraws and re-registers the handle while a call still
// waits, and reads on; the old call's reset event must not rewind it.
TEST_F(EventsTest, AStaleWaitGivesNoSlotBackOnceThePositionMovedOn) {
  int handle = open_on(0);
  register_idle(handle);
  const Bytes first = make_event({0x71}), second = make_event({0x72}), third = make_event({0x73});
  std::vector<int> others;
  after(4 * kSecond, [&] {
    others.push_back(DeregisterForEvents(handle));
    // A pending reset takes precedence over a withdrawal, so the inner call returns RC_SUCCESS and
    // clears the cancel flag before the outer call looks again.
    post_reset_event(0, 0x11);
    Bytes buffer = fresh_buffer();
    others.push_back(wait_for_event(handle, buffer));  // registers afresh, takes the reset
    post_event(0, first);
    post_event(0, second);
    for (const Bytes& e : {first, second}) {
      buffer = fresh_buffer();
      others.push_back(wait_for_event(handle, buffer));
      others.push_back(holds(buffer, e) ? 1 : -1);
    }
  });
  after(8 * kSecond, [] { post_reset_event(0, 0x22); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, reset_event_bytes(0x22)));
  EXPECT_EQ(others, (std::vector<int>{RC_SUCCESS, RC_SUCCESS, RC_SUCCESS, 1, RC_SUCCESS, 1}));
  // The outer call began on slot 1, and the inner calls have since read slots 1 and 2, so both
  // positions are 3. Handing slot 1 back would make those two events unread again.
  EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex);

  expect_waits_then_takes(handle, third);
}

TEST_F(EventsTest, AResetEventTakenByAnotherCallLeavesTheWaitGoingOn) {
  int waiting = open_on(0);
  int other = -1;
  as_process(5000, [&] { other = open_handle(0); });
  register_idle(waiting);
  int other_rc = -1;
  Bytes other_buffer = fresh_buffer();
  // The waiting call sees the reset event, but the lock is busy for a second,
  // during which the other handle's call delivers it.
  after(4 * kSecond, [&] {
    post_reset_event(0, 0x44);
    fail(Call::lock_create, 1);
    after(kSecond,
          [&] { as_process(5000, [&] { other_rc = wait_for_event(other, other_buffer); }); });
  });
  // This is the event that should end the wait. A call that acted on what it saw before getting
  // the lock would instead have returned with a reset already delivered elsewhere.
  after(12 * kSecond, [] { post_event(0, make_event({0x65})); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(waiting, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, make_event({0x65})));
  EXPECT_EQ(other_rc, RC_SUCCESS);
  EXPECT_TRUE(holds(other_buffer, reset_event_bytes(0x44)));
  EXPECT_EQ(region()->ResetEventCode, 0);
}

// ---------------------------------------------------------------------------
// One wait per handle, withdrawal, and a lost lock
// ---------------------------------------------------------------------------

TEST_F(EventsTest, ASecondCallWhileOneWaitsIsRefusedAndChangesNothing) {
  int handle = open_on(0);
  register_idle(handle);
  int second_rc = -1;
  bool record_kept = false;
  Bytes second_buffer = fresh_buffer();
  after(4 * kSecond, [&] {
    // Both snapshots are compared inside the action, because the waiting call changes the record
    // itself once it ends.
    CallerRecord before = record(handle);
    second_rc = wait_for_event(handle, second_buffer);
    record_kept = same_record(before, record(handle));
  });
  after(8 * kSecond, [] { post_event(0, make_event({0x66})); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_EQ(second_rc, RC_ALREADY_WAITING);
  EXPECT_TRUE(record_kept);
  EXPECT_TRUE(all_untouched(second_buffer));
  EXPECT_TRUE(holds(buffer, make_event({0x66})));
}

TEST_F(EventsTest, DeregistrationDuringAWaitEndsItWithinOneLook) {
  for (bool event_came_too : {false, true}) {
    SCOPED_TRACE(event_came_too ? "with an event just before" : "no event");
    fresh_world();
    int handle = open_on(0);
    register_idle(handle);
    int deregister_rc = -1;
    int64_t deregistered_at = 0;
    CallerRecord before{}, after_deregister{};
    after(7 * kSecond, [&] {
      if (event_came_too) post_event(0, make_event({0x67}));
      // Taken after the post, so that the ready flag as the event left it can be compared with its
      // value after the withdrawal.
      before = record(handle);
      deregister_rc = DeregisterForEvents(handle);
      after_deregister = record(handle);
      deregistered_at = now();
    });
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), RC_DEREGISTERED);
    EXPECT_LE(now() - deregistered_at, kLook);
    EXPECT_TRUE(all_untouched(buffer));

    EXPECT_EQ(deregister_rc, RC_SUCCESS);
    EXPECT_EQ(after_deregister.EventCancel, 1);
    EXPECT_EQ(after_deregister.EventPid, -1);
    EXPECT_EQ(after_deregister.EventHandle, -1);
    EXPECT_EQ(after_deregister.EventNode, -1);
    EXPECT_EQ(after_deregister.EventReadIndex, -1);
    EXPECT_EQ(after_deregister.EventWaiting, 0);
    EXPECT_EQ(after_deregister.EventsRegistered, 0);
    // Withdrawal resets the other event fields but leaves this one; the waiting call clears it,
    // together with the cancel flag, as it ends.
    EXPECT_EQ(after_deregister.EventReady, before.EventReady);

    const CallerRecord& r = record(handle);
    EXPECT_EQ(r.EventsRegistered, 0);
    EXPECT_EQ(r.EventWaiting, 0);
    EXPECT_EQ(r.EventCancel, 0);
    EXPECT_EQ(r.EventReady, 0);
    EXPECT_EQ(r.EventReadIndex, -1);
    EXPECT_EQ(r.EventPid, -1);
    // The ended call has consumed the withdrawal and has not registered again, so there is nothing
    // left to withdraw.
    EXPECT_EQ(DeregisterForEvents(handle), RC_NOT_REGISTERED);
    expect_frame_closed();
  }
}

TEST_F(EventsTest, WithdrawalWithNoWaitIsReportedAtOnceAndLeavesNoPhantom) {
  int handle = open_on(0);
  register_idle(handle);
  const int32_t slot = node(0).EventWriteIndex;
  // With no call waiting, the cancel flag stays set. The next call registers afresh, finds the
  // flag at its first look and reports it once, while the new registration stays in place.
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  size_t pauses = pauses_made();
  end_a_wrong_wait(handle);
  Bytes buffer = fresh_buffer();
  as_process(6000, [&] { EXPECT_EQ(wait_for_event(handle, buffer), RC_DEREGISTERED); });
  EXPECT_EQ(pauses_made(), pauses) << "reported without waiting";
  EXPECT_TRUE(all_untouched(buffer));
  const CallerRecord& r = record(handle);
  EXPECT_EQ(r.EventsRegistered, 1);  // registered afresh
  EXPECT_EQ(r.EventPid, 6000);
  EXPECT_EQ(r.EventHandle, handle);
  EXPECT_EQ(r.EventNode, 0);
  // The slot was taken and then given back, so the position equals the write position and nothing
  // counts as unread.
  EXPECT_EQ(r.EventReadIndex, slot);
  EXPECT_EQ(r.EventWaiting, 0);
  EXPECT_EQ(r.EventCancel, 0);
  EXPECT_EQ(r.EventReady, 0);

  // The slot waited on is empty: the next call waits for a real event.
  const Bytes real = make_event({0x68}, 1);
  expect_waits_then_takes(handle, real);
}

TEST_F(EventsTest, WithdrawalWithNoWaitGivesWayToAPendingResetEvent) {
  int handle = open_on(0);
  register_idle(handle);
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  post_reset_event(0, 0x12);
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, reset_event_bytes(0x12)));
  EXPECT_EQ(record(handle).EventsRegistered, 1);
  // Delivering the reset also uses up the withdrawal, so the following call waits for an event and
  // does not return RC_DEREGISTERED.
  EXPECT_EQ(record(handle).EventCancel, 0);

  const Bytes real = make_event({0x69});
  expect_waits_then_takes(handle, real);
}

TEST_F(EventsTest, AnEventThatArrivesWithTheWithdrawalIsKeptForTheNextCall) {
  int handle = open_on(0);
  register_idle(handle);
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  // The call registers afresh and sees the withdrawal at its first look; the
  // lock is busy for a second, during which an event lands in its slot.
  fail(Call::lock_create, 2);
  const Bytes real = make_event({0x6A}, 2);
  after(kSecond, [&] { post_event(0, real); });
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_DEREGISTERED);
  // One pause in all: the lock for registering was obtained, and the lock for ending the call
  // failed once and was obtained on the retry.
  EXPECT_EQ(pauses_of(kSecond), 1);

  size_t pauses = pauses_made();
  end_a_wrong_wait(handle);
  buffer = fresh_buffer();
  // Giving the slot back leaves the read position on the slot the event landed in, with the write
  // position one ahead, so the event is delivered without a pause.
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  EXPECT_TRUE(holds(buffer, real));
  EXPECT_EQ(pauses_made(), pauses);
  EXPECT_EQ(record(handle).EventReadIndex, node(0).EventWriteIndex);
}

TEST_F(EventsTest, ALockLostAfterTheWaitLeavesTheHandleWaitingUntilWithdrawn) {
  int handle = open_on(0);
  register_idle(handle);
  const int32_t slot = node(0).EventWriteIndex;
  after(4 * kSecond, [] {
    post_event(0, make_event({0x6B}));
    world().lock_held = true;  // another process holds the lock from now on
  });
  world().pauses_us.clear();
  Bytes buffer = fresh_buffer();
  EXPECT_EQ(wait_for_event(handle, buffer), RC_SYSTEM_ERROR);
  // Released so that the later calls can take the lock; the record keeps the state in which the
  // failed call left it.
  world().lock_held = false;
  EXPECT_EQ(pauses_of(kSecond), 44);
  EXPECT_TRUE(all_untouched(buffer));
  EXPECT_EQ(record(handle).EventWaiting, 1);
  // Without the lock the call could not finish, so the slot is neither delivered nor given back,
  // and the waiting flag stays set although no call is waiting.
  EXPECT_EQ(record(handle).EventReadIndex, (slot + 1) % SPLINK_RING_SLOTS);
  EXPECT_EQ(record(handle).EventReady, 1);
  EXPECT_EQ(record(handle).EventCancel, 0);

  // Tried twice to show that the refusal does not alter the record. Only the withdrawal below
  // makes the handle usable again.
  for (int i = 0; i < 2; ++i) {
    CallerRecord before = record(handle);
    EXPECT_EQ(wait_for_event(handle, buffer), RC_ALREADY_WAITING);
    EXPECT_TRUE(same_record(before, record(handle)));
  }
  EXPECT_TRUE(all_untouched(buffer));
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  EXPECT_EQ(wait_for_event(handle, buffer), RC_DEREGISTERED);
  EXPECT_EQ(record(handle).EventsRegistered, 1);
}

// ---------------------------------------------------------------------------
// Corrupted read and write positions
// ---------------------------------------------------------------------------

TEST_F(EventsTest, PositionsOutsideTheRingCountAsNothingUnread) {
  // With read -1 and write 3, the call ignores the bad read position, waits on slot 3 and leaves
  // 4. With read 5 and write 16 no slot can be taken, so 5 is kept. With both outside the ring the
  // read position becomes 0.
  struct Case {
    int32_t read, write;
    bool registered;
    int32_t read_after;  // -1: the slot the write position named, plus one
  } cases[] = {
      {-1, 3, true, -1},      {16, 3, true, -1}, {INT_MAX, 3, true, -1}, {INT_MIN, 3, true, -1},
      {5, -1, true, 5},       {5, 16, true, 5},  {5, INT_MAX, true, 5},  {-1, -1, true, 0},
      {INT_MAX, 16, true, 0}, {0, -1, false, 0}, {0, INT_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("read " + std::to_string(c.read) + " write " + std::to_string(c.write));
    fresh_world();
    int handle = open_on(0);
    if (c.registered) {
      register_idle(handle);
      post_event(0, make_event({0x71}));  // slots 1 and 2 hold events
      post_event(0, make_event({0x72}));
      // Overwritten after the two posts, so that a bad position wrongly taken as valid has real
      // events to deliver by mistake.
      record(handle).EventReadIndex = c.read;
    }
    const bool write_valid = c.write >= 0 && c.write < SPLINK_RING_SLOTS;
    node(0).EventWriteIndex = c.write;
    // With a valid write position a new event ends the wait; otherwise a reset event.
    const Bytes real = make_event({0x73});
    // Posting a ring event needs a usable write position. Where that is the damaged value, a
    // reset, which does not go through the ring, has to end the wait.
    after(4 * kSecond, [&] {
      if (write_valid)
        post_event(0, real);
      else
        post_reset_event(0, 0x21);
    });
    size_t pauses = pauses_made();
    Bytes buffer = fresh_buffer();
    EXPECT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
    EXPECT_GT(pauses_made(), pauses) << "an unread event was seen";
    EXPECT_TRUE(holds(buffer, write_valid ? real : reset_event_bytes(0x21)));
    EXPECT_EQ(record(handle).EventReadIndex, c.read_after < 0 ? c.write + 1 : c.read_after);
    expect_frame_closed();
  }
}

// A call that outlived a withdrawal (A) must not hand its slot back once a
// later registration on the handle (B, then C) has read that slot: the event
// C delivered would otherwise come a second time.
TEST(EventsStaleWait, EndingLateDoesNotRewindAPositionALaterCallReadOn) {
  // There is no fixture here, so the test sets up the world itself and checks the attachment count
  // and the lock at its end.
  reset();
  debug = 0;
  start_service(2, 2);
  int handle = open_handle(0);
  after(kSecond, [] { post_event(0, make_event({0x01})); });
  Bytes buffer(1024, kUntouched);
  ASSERT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);
  const int32_t write_index = node(0).EventWriteIndex;
  std::vector<int> others;
  Bytes delivered_to_c(1024, kUntouched);
  // Runs while A waits on slot 1 with the read position at 2. B gives slot 1 back on reporting the
  // withdrawal; C then takes the same slot and reads the event from it, which brings the position
  // to 2 again. The read position alone therefore looks to A as if nothing had happened.
  after(kSecond, [&] {
    others.push_back(DeregisterForEvents(handle));
    Bytes b(1024, kUntouched);
    others.push_back(wait_for_event(handle, b));  // B: the withdrawal, at once
    after(kSecond, [] { post_event(0, make_event({0x58})); });
    others.push_back(wait_for_event(handle, delivered_to_c));  // C takes the event
  });
  after(10 * kSecond, [] { post_reset_event(0, 0x21); });
  ASSERT_EQ(wait_for_event(handle, buffer), RC_SUCCESS);  // A ends with the reset
  EXPECT_EQ(others, (std::vector<int>{RC_SUCCESS, RC_DEREGISTERED, RC_SUCCESS}));
  // Index 6 is the first command byte, behind the six header bytes.
  EXPECT_EQ(delivered_to_c[6], 0x58);
  // A single event was posted, so the write position has moved on by one. Had A moved the read
  // position back to its slot, that event would count as unread.
  EXPECT_EQ(node(0).EventWriteIndex, (write_index + 1) % SPLINK_RING_SLOTS);
  after(5 * kSecond, [] { post_event(0, make_event({0x59})); });
  Bytes next(1024, kUntouched);
  EXPECT_EQ(wait_for_event(handle, next), RC_SUCCESS);
  EXPECT_EQ(next[6], 0x59) << "the event C delivered came a second time";
  EXPECT_EQ(world().attached, 0);
  EXPECT_FALSE(world().lock_held);
}

}  // namespace
