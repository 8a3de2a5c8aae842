// The command exchange on the fake platform: the message frame and its check
// byte, the refusals before and under the lock, the relay's outcomes and the
// retries they cause, the reply copy and its bounds, and a relay service
// that answers late or leaves values the library must not trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

namespace fk = splink::fake;

// The wait for an answer looks every 20000 us, at most 22500 times, so its budget is 22500 * 20 ms
// = 450 s of fake time.
constexpr int64_t kPoll = 20000;
constexpr int kPolls = 22500;
constexpr size_t kCallerBufferBytes = 40 * 1024;  // more than any handle's buffer size
// Two different fill values keep the checks apart: 0xA5 marks bytes of the caller's buffer that a
// reply copy must leave alone, and 0xEE marks bytes of the exchange area that the library did not
// clear or write.
constexpr unsigned char kSentinel = 0xA5;
constexpr unsigned char kStaleArea = 0xEE;
// These strings are compared whole with entries of the fake's trace, so they must match its
// wording exactly; pauses are given in microseconds, here 5 s.
const std::string kBusyPause = "pause 5000000";
const std::string kSignal = "kill " + std::to_string(fk::kServicePid);

// A request: header with Status 0x33 and reserved 0x44 (passed through as
// they are), then the command and data bytes numbered from 1.
Bytes message(int command_length, int data_length) {
  // The data length is stored low byte first: 300 is 0x012C and becomes 0x2C, 0x01. The command
  // length has a single byte, so callers must keep it at 255 or below.
  Bytes m = {7,
             static_cast<unsigned char>(command_length),
             static_cast<unsigned char>(data_length & 0xFF),
             static_cast<unsigned char>(data_length >> 8),
             0x33,
             0x44};
  // The numbering wraps after 255 because of the cast, so byte 256 is 0 and long messages repeat
  // every 256 bytes.
  for (int i = 0; i < command_length + data_length; ++i)
    m.push_back(static_cast<unsigned char>(i + 1));
  return m;
}

// The caller's buffer: the request at its start, sentinels after it.
Bytes caller_buffer(const Bytes& request) {
  // The copy below has no bound of its own: the request must fit into kCallerBufferBytes. The
  // sentinels behind it show how far a later reply has overwritten the buffer.
  Bytes buffer(kCallerBufferBytes, kSentinel);
  std::copy(request.begin(), request.end(), buffer.begin());
  return buffer;
}

Bytes reply_bytes(size_t count) {
  Bytes bytes(count);
  // Neighbouring bytes differ by 7 modulo 256 (3, 10, 17, ...), and the pattern repeats only after
  // 256 bytes, so a copy that starts a byte too early or too late shows up as a mismatch.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

// Returns a copy, so a test can keep the area as it stood at the signal while the answer and later
// calls overwrite the shared one.
Bytes exchange_area() {
  const unsigned char* area = fk::region()->ExchangeArea;
  return Bytes(area, area + SPLINK_EXCHANGE_SIZE);
}

// Reads the request back out of its frame and leaves the same bytes as the reply. A successful
// call therefore finds its own request at the start of its buffer again.
void leave_echo(int32_t status) {
  Bytes request = fk::framed_request();
  fk::leave_answer(status, request, static_cast<int32_t>(request.size()));
}

int count_in_trace(const std::string& entry) {
  const auto& trace = fk::world().trace;
  return static_cast<int>(std::count(trace.begin(), trace.end(), entry));
}

// The count is capped at the trace's length, because stepping back further than the first entry
// would be undefined; a short trace is returned whole.
std::vector<std::string> trace_tail(size_t n) {
  const auto& trace = fk::world().trace;
  return std::vector<std::string>(trace.end() - static_cast<long>(std::min(n, trace.size())),
                                  trace.end());
}

// The check byte is what brings the sum to zero modulo 256. For 0x61, 0x62, 0x63 the sum is 0x126,
// its low byte 0x26, and 0x100 - 0x26 = 0xDA. A low byte of zero must give 0x00, as 0x80 + 0x80
// does. The 300 ones sum to 300, which leaves 44 and so 256 - 44.
TEST(UsbCksum, IsTheTwosComplementOfTheByteSum) {
  struct Case {
    Bytes bytes;
    int check;
  } cases[] = {
      {{0x61, 0x62, 0x63}, 0xDA}, {{0x80, 0x80}, 0x00},         {{0x01}, 0xFF},
      {{0xFF, 0xFF, 0xFF}, 0x03}, {Bytes(300, 0x01), 256 - 44}, {{0x00}, 0x00},
  };
  for (const Case& c : cases) {
    int count = static_cast<int>(c.bytes.size());
    EXPECT_EQ(usb_cksum(c.bytes.data(), count), c.check) << "over " << count << " bytes";
    // A receiver can verify a message by summing it together with its check byte: 0x126 + 0xDA =
    // 0x200, whose low byte is 0.
    Bytes covered = c.bytes;
    covered.push_back(static_cast<unsigned char>(c.check));
    EXPECT_EQ(usb_cksum(covered.data(), count + 1), 0) << "with its check byte";
  }
}

TEST(UsbCksum, NonPositiveCountReadsNothing) {
  // The null pointer makes a single read fatal, so the test also proves that the count is looked
  // at before the data. INT_MIN is included because it cannot be negated in an int.
  for (int count : {0, -1, -300, INT_MIN}) EXPECT_EQ(usb_cksum(nullptr, count), 0) << count;
}

// Each test starts with a 1 KB handle on node 0. Tests that loop over cases call restart again for
// each one, so that counters, hooks and region words of one case cannot reach the next.
class SystemDataIOTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(1); }
  // debug is a global outside the fake world, so a value left at 1 would carry over into tests
  // that do not use this fixture.
  void TearDown() override { debug = 0; }

  // A fresh world: the service up with nodes 0 and 1 ready, this process's
  // handle open on `node` with `buffer_kb` KB.
  void restart(int buffer_kb, int node = 0) {
    // The order matters: the reset comes before anything is built on the fake, the service must be
    // up before a handle is opened, and the history is dropped last so that counts and traces hold
    // only what the call under test did.
    fk::reset();
    debug = 0;
    fk::start_service();
    handle_ = fk::open_handle(node, buffer_kb);
    fk::forget_history();
  }

  // One buffer serves both ways: the library reads the request from it and copies the reply over
  // it.
  int call(Bytes& buffer) { return SystemDataIO(handle_, buffer.data(), 0); }

  int handle_ = -1;
};

// The frame is a two-byte length, high byte first, then the message, then the check byte. The
// length counts the message and its check byte but not itself: the 9-byte heartbeat gives 0x000A,
// and the 6 + 3 + 300 = 309 byte message gives 310 = 0x0136.
TEST_F(SystemDataIOTest, LaysTheMessageIntoTheAreaAsAFrame) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes frame_start;
  } cases[] = {
      {"heartbeat request",
       {2, 3, 0, 0, 0, 0, 4, 3, 6},
       {0x00, 0x0A, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x06, 0xEE}},
      {"3 command and 300 data bytes", message(3, 300), {0x01, 0x36, 7, 3, 0x2C, 0x01, 0x33, 0x44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Node 1 rather than the default 0, so that a CurrentNode that was merely zero could not pass
    // for the right one.
    restart(1, 1);
    // Stale bytes everywhere make clearing visible, and 99 in CurrentExtra makes the later -1
    // proof that the word was written.
    std::memset(fk::region()->ExchangeArea, kStaleArea, SPLINK_EXCHANGE_SIZE);
    fk::region()->CurrentExtra = 99;
    Bytes area;
    int32_t frame_length = 0, current_handle = 0, current_node = 0;
    // The hook runs at the signal, when the frame is complete. The values must be saved before
    // leave_echo, since the answer goes into the same area, and the Current words are set back to
    // -1 before the call returns.
    fk::world().on_signal = [&](int) {
      area = exchange_area();
      frame_length = fk::region()->FrameLength;
      current_handle = fk::region()->CurrentHandle;
      current_node = fk::region()->CurrentNode;
      leave_echo(0);
    };
    Bytes buffer = caller_buffer(c.request);
    ASSERT_EQ(call(buffer), RC_SUCCESS);

    size_t m = c.request.size();
    ASSERT_EQ(frame_length, static_cast<int32_t>(m + 1));
    EXPECT_TRUE(std::equal(c.frame_start.begin(), c.frame_start.end(), area.begin()));
    EXPECT_TRUE(std::equal(c.request.begin(), c.request.end(), area.begin() + 2));
    // Bytes 0 and 1 hold the length and the message starts at 2, so the check byte is at m + 2.
    // For the heartbeat it happens to be 0xEE, the same as the stale fill, because 0x100 - 0x12 =
    // 0xEE; the zeros checked behind it show that the fill was cleared.
    EXPECT_EQ(area[m + 2], usb_cksum(c.request.data(), static_cast<int>(m)));
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<long>(m) + 3, area.begin() + 4096,
                            [](unsigned char b) { return b == 0; }))
        << "the area behind the frame is cleared";
    EXPECT_EQ(area[4096], kStaleArea) << "only 4096 bytes are cleared";
    EXPECT_EQ(current_handle, handle_);
    EXPECT_EQ(current_node, 1);
    EXPECT_EQ(fk::world().signals, std::vector<int>{fk::kServicePid});
    EXPECT_TRUE(std::equal(c.request.begin(), c.request.end(), buffer.begin())) << "echoed reply";
    EXPECT_EQ(fk::region()->CurrentHandle, -1);
    EXPECT_EQ(fk::region()->CurrentNode, -1);
    EXPECT_EQ(fk::region()->CurrentExtra, -1);
    EXPECT_EQ(fk::region()->IoComplete, 0);
    expect_frame_closed();
  }
}

// The limit applies to the length with the check byte included. 6 + 255 + 3834 = 4095 message
// bytes give 4096 and are sent; one more byte gives 4097 and is refused.
TEST_F(SystemDataIOTest, FrameLengthLimitIs4096) {
  // The echo is as long as the request, 4095 bytes, so the handle needs a 4 KB buffer; with 1 KB
  // the call would end in RC_INVALID_BUFFER because of the reply.
  restart(4);
  std::memset(fk::region()->ExchangeArea, kStaleArea, SPLINK_EXCHANGE_SIZE);
  Bytes area;
  fk::world().on_signal = [&](int) {
    area = exchange_area();
    leave_echo(0);
  };

  Bytes largest = message(255, 4089 - 255);  // L = 4096
  Bytes buffer = caller_buffer(largest);
  ASSERT_EQ(call(buffer), RC_SUCCESS);
  ASSERT_EQ(area.size(), size_t{SPLINK_EXCHANGE_SIZE});
  EXPECT_EQ(area[0], 0x10);
  EXPECT_EQ(area[1], 0x00);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), area.begin() + 2));
  EXPECT_EQ(area[4097], usb_cksum(largest.data(), 4095)) << "check byte beyond the cleared bytes";
  EXPECT_EQ(area[4098], kStaleArea);

  // Without this the signal of the successful call would still be recorded and the check for no
  // signals below would fail.
  fk::forget_history();
  std::memset(fk::region()->ExchangeArea, kStaleArea, SPLINK_EXCHANGE_SIZE);
  // A marker value: the refusal comes after the area was cleared but before any length or message
  // is written, so 1234 and the zeros must both survive.
  fk::region()->FrameLength = 1234;
  Bytes too_long = message(255, 4090 - 255);  // L = 4097
  buffer = caller_buffer(too_long);
  EXPECT_EQ(call(buffer), RC_INVALID_BUFFER);
  area = exchange_area();
  EXPECT_TRUE(
      std::all_of(area.begin(), area.begin() + 4096, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(area[4096], kStaleArea);
  EXPECT_TRUE(fk::world().signals.empty());
  EXPECT_EQ(fk::region()->FrameLength, 1234);
  EXPECT_EQ(fk::region()->CurrentHandle, handle_) << "left as ValidateCaller set it";
  EXPECT_EQ(fk::region()->CurrentNode, 0);
  EXPECT_TRUE(fk::world().pauses_us.empty());
  EXPECT_TRUE(fk::world().syslog.empty());
  EXPECT_TRUE(fk::world().stdout_lines.empty());
  expect_frame_closed();
}

// Calls refused before a frame is sent, with the messages each one writes.
TEST_F(SystemDataIOTest, RefusedCalls) {
  const std::string invalid_node =
      "SPLINK: detected an invalid node, returning RC_INVALID_HANDLE.\n";
  const std::string invalid_caller =
      "SPLINK: ValidateCaller() failed, returning RC_INVALID_HANDLE.\n";
  const std::string null_buffer =
      "SPLINK: Invalid buffer pointer received by caller, returning RC_INVALID_BUFFER.\n";
  const std::string bad_handle = "SPLINK: Invalid handle received, returning RC_INVALID_HANDLE.\n";
  // Cases that need no preparation still get a callable, since calling an empty std::function
  // throws.
  auto nothing = [](int) {};
  // How far a call gets: its arguments, the segment lookup, the attach, or
  // the lock (lock_attempts creates of the lock file).
  enum Reach { arguments, lookup, attach };
  struct Case {
    const char* name;
    std::optional<int> handle;  // none: the open handle
    bool null_buffer;
    int debug_value;
    std::function<void(int handle)> arrange;
    int rc;
    Reach reach;
    int lock_attempts;
    Lines stdout_lines;
    Lines syslog;
  };
  auto fail_shmget = [](int) { fk::fail(fk::Call::shmget, 1); };
  auto fail_shmat = [](int) { fk::fail(fk::Call::shmat, 1); };
  // The segment's size is checked between lookup and attach, so this case must count one shmget
  // and no attach.
  auto small_segment = [](int) { fk::world().segment_size = 1000; };
  auto no_lock = [](int) { fk::fail(fk::Call::lock_create, 1, true); };
  // These two build a hook around a value, which is captured by copy because the parameter is gone
  // by the time the hook runs. Node words -1 and 16 lie just outside the range 0 to 15.
  auto node_word = [](int32_t value) { return [value](int h) { fk::record(h).Node = value; }; };
  auto node_state = [](int32_t value) { return [value](int) { fk::node(0).State = value; }; };
  auto other_pid = [](int h) { fk::record(h).Pid = kOtherPid; };
  auto not_taken = [](int h) { fk::region()->Slots[h].Free = 1; };
  // clang-format off
  const Case cases[] = {
    {"null buffer beats a bad handle",  0,   true,  0, nothing,       RC_INVALID_BUFFER, arguments, 0,  {}, {}},
    {"null buffer, debug",              0,   true,  1, nothing,       RC_INVALID_BUFFER, arguments, 0,  {null_buffer}, {}},
    {"null buffer, open handle",        {},  true,  0, nothing,       RC_INVALID_BUFFER, arguments, 0,  {}, {}},
    {"handle 0",                        0,   false, 0, nothing,       RC_INVALID_HANDLE, arguments, 0,  {}, {}},
    {"handle 256",                      256, false, 1, nothing,       RC_INVALID_HANDLE, arguments, 0,  {bad_handle}, {}},
    {"handle 257",                      257, false, 0, nothing,       RC_INVALID_HANDLE, arguments, 0,  {}, {}},
    {"handle -1",                       -1,  false, 1, nothing,       RC_INVALID_HANDLE, arguments, 0,  {bad_handle}, {}},
    {"shmget fails",                    {},  false, 1, fail_shmget,   RC_SYSTEM_ERROR,   lookup,    0,  {}, {}},
    {"shmat fails",                     {},  false, 1, fail_shmat,    RC_SYSTEM_ERROR,   lookup,    0,  {}, {}},
    {"segment too small",               {},  false, 1, small_segment, RC_SYSTEM_ERROR,   lookup,    0,  {}, {}},
    {"lock not obtained",               {},  false, 1, no_lock,       RC_TIMEOUT,        attach,    45, {}, {}},
    {"node word -1",                    {},  false, 0, node_word(-1), RC_INVALID_HANDLE, attach,    1,  {}, {invalid_node}},
    {"node word 16",                    {},  false, 0, node_word(16), RC_INVALID_HANDLE, attach,    1,  {}, {invalid_node}},
    {"node State 2",                    {},  false, 1, node_state(2), RC_SYSTEM_ERROR,   attach,    1,  {}, {}},
    {"node State 0",                    {},  false, 0, node_state(0), RC_SYSTEM_ERROR,   attach,    1,  {}, {}},
    {"record of another process",       {},  false, 0, other_pid,     RC_INVALID_HANDLE, attach,    1,  {}, {invalid_caller}},
    {"handle not taken",                {},  false, 0, not_taken,     RC_INVALID_HANDLE, attach,    1,  {}, {invalid_caller}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    // Should a call get through by mistake, it is answered at once and fails on its return code
    // instead of running through the whole poll budget.
    fk::world().on_signal = [](int) { leave_echo(0); };
    c.arrange(handle_);
    // Set only after restart, which puts debug back to 0.
    debug = c.debug_value;
    Bytes buffer = caller_buffer(message(2, 1));
    Bytes before = buffer;
    int handle = c.handle.value_or(handle_);
    EXPECT_EQ(SystemDataIO(handle, c.null_buffer ? nullptr : buffer.data(), 0), c.rc);
    const fk::World& w = fk::world();
    EXPECT_EQ(count_in_trace("shmget"), c.reach == arguments ? 0 : 1);
    EXPECT_EQ(w.attaches, c.reach == attach ? 1 : 0);
    EXPECT_EQ(w.lock_create_calls, c.lock_attempts);
    // Pauses lie between attempts, so 45 failed creates make 44 one-second pauses. The max keeps
    // calls that did not reach the lock at 0 instead of -1.
    int lock_pauses = std::max(0, c.lock_attempts - 1);
    EXPECT_EQ(fk::pauses_of(kSecond), lock_pauses);
    // Together with the line above this shows that the lock wait is the only pause: a refused call
    // skips the random pause that follows a reply.
    EXPECT_EQ(w.pauses_us.size(), size_t(lock_pauses));
    EXPECT_TRUE(w.signals.empty());
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(w.stdout_lines, c.stdout_lines);
    EXPECT_EQ(syslog_texts(), c.syslog);
    expect_frame_closed();
  }
}

// Readiness is awaited before the lock is taken, one second per round, so a caller that waits here
// does not hold up others. The time-out line goes to stdout whatever debug is; the line for each
// round goes to syslog only with debug on.
TEST_F(SystemDataIOTest, ReadinessGivesUpAfter255RoundsAndSaysSo) {
  struct Case {
    const char* name;
    int debug_value;
    std::function<void()> arrange;
  } cases[] = {
      {"no SP, debug 0", 0, [] { fk::region()->SpCount = 0; }},
      {"no SP, debug 1", 1, [] { fk::region()->SpCount = 0; }},
      {"reset in progress, debug 1", 1, [] { fk::region()->ResetInProgress = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    c.arrange();
    debug = c.debug_value;
    Bytes buffer = caller_buffer(message(2, 1));
    EXPECT_EQ(call(buffer), RC_TIMEOUT);
    EXPECT_EQ(fk::pauses_of(kSecond), 255);
    EXPECT_EQ(fk::world().pauses_us.size(), 255u);
    EXPECT_EQ(fk::world().stdout_lines, std::vector<std::string>{"SystemDataIO: time out\n"});
    std::vector<std::string> expected_log;
    // With debug 0 the condition is false at once and the expected log stays empty; otherwise it
    // numbers the rounds 0 to 254.
    for (int round = 0; c.debug_value && round < 255; ++round)
      expected_log.push_back("SystemDataIO: waiting for reset to complete (Timeout = " +
                             std::to_string(round) + ")\n");
    EXPECT_EQ(syslog_texts(), expected_log);
    EXPECT_EQ(fk::world().lock_create_calls, 0);
    EXPECT_TRUE(fk::world().signals.empty());
    expect_frame_closed();
  }
}

// Each attempt has its own 255 rounds: two waits of 200 s in one call pass.
TEST_F(SystemDataIOTest, EveryAttemptWaitsForReadinessAfresh) {
  // The service processors vanish and return 200 s later on the fake clock. One outage fits into
  // 255 rounds, but two make 400, so the call succeeds only if the second attempt starts counting
  // from zero.
  auto outage = [] {
    fk::region()->SpCount = 0;
    fk::after(200 * kSecond, [] { fk::region()->SpCount = 2; });
  };
  outage();
  int signals = 0;
  fk::world().on_signal = [&](int) {
    if (++signals == 1) {
      leave_echo(3);
      outage();
    } else {
      leave_echo(0);
    }
  };
  Bytes request = message(2, 1);
  Bytes buffer = caller_buffer(request);
  EXPECT_EQ(call(buffer), RC_SUCCESS);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(fk::pauses_of(kSecond), 400);
  EXPECT_EQ(fk::region()->ResetInProgress, 0);
  expect_frame_closed();
}

// Each status is the outcome of one attempt, so the length of the list is the number of attempts
// expected. Statuses 21 and 22 cost a 5 s pause, the others are retried at once, and
// ResetInProgress is set only when the fifth attempt has failed too.
TEST_F(SystemDataIOTest, OutcomesAreRetriedUpToFiveAttempts) {
  struct Case {
    const char* name;
    std::vector<int32_t> statuses;
    int rc;
    int32_t reset_in_progress;
  } cases[] = {
      {"five outcomes 21", {21, 21, 21, 21, 21}, RC_TIMEOUT, 1},
      {"five outcomes 22", {22, 22, 22, 22, 22}, RC_TIMEOUT, 1},
      {"five outcomes 3", {3, 3, 3, 3, 3}, RC_TIMEOUT, 1},
      {"five negative outcomes", {-1, -1, -1, -1, -1}, RC_TIMEOUT, 1},
      {"22 then success", {22, 0}, RC_SUCCESS, 0},
      {"success at the fifth attempt", {21, 3, 22, 3, 0}, RC_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    fk::world().random_value = INT_MAX;  // a stray random pause would show as 10 us
    std::vector<Bytes> frames;
    fk::answer_with_statuses(c.statuses);
    // The prepared hook is kept and wrapped: the frame is recorded first, because answering
    // replaces it in the area.
    auto answer = fk::world().on_signal;
    fk::world().on_signal = [&frames, answer](int pid) {
      frames.push_back(fk::framed_request());
      answer(pid);
    };
    Bytes request = message(4, 2);
    Bytes buffer = caller_buffer(request);
    EXPECT_EQ(call(buffer), c.rc);

    int attempts = static_cast<int>(c.statuses.size());
    int busy = static_cast<int>(std::count_if(c.statuses.begin(), c.statuses.end(),
                                              [](int32_t s) { return s == 21 || s == 22; }));
    // Every retry must carry the original request, which holds only if failed outcomes leave the
    // caller's buffer and the rebuilt frame intact.
    EXPECT_EQ(frames, std::vector<Bytes>(size_t(attempts), request));
    EXPECT_EQ(fk::pauses_of(5 * kSecond), busy);
    // Only a call that ends in success adds the random pause. For 21, 3, 22, 3, 0 that makes two
    // busy pauses and one random one, three in all; five times 21 makes five, as the last failure
    // pauses as well.
    size_t random_pauses = c.rc == RC_SUCCESS ? 1 : 0;
    EXPECT_EQ(fk::world().pauses_us.size(), size_t(busy) + random_pauses);
    EXPECT_EQ(fk::world().lock_takes, attempts);
    EXPECT_EQ(fk::world().attaches, 1) << "attached once for all attempts";
    EXPECT_EQ(fk::region()->ResetInProgress, c.reset_in_progress);
    // Per attempt: lock, signal, release, and the busy pause only after the
    // release.
    std::vector<std::string> expected, seen;
    for (int32_t status : c.statuses) {
      expected.insert(expected.end(), {"lock", kSignal, "unlink"});
      if (status == 21 || status == 22) expected.push_back(kBusyPause);
    }
    // Other trace entries, such as the attach and the polls, are dropped, so the comparison covers
    // only the order of locking, signalling, releasing and pausing.
    for (const std::string& entry : fk::world().trace)
      if (entry == "lock" || entry == "unlink" || entry == kSignal || entry == kBusyPause)
        seen.push_back(entry);
    EXPECT_EQ(seen, expected);
    // After the fifth failed outcome the lock is released before the detach.
    expect_frame_closed(c.rc == RC_SUCCESS ? ReleaseOrder::detach_first : ReleaseOrder::either);
  }
}

// An answer is seen at the first look after it arrives: one second is 50 polls. After 22499 polls,
// 449.98 s, it is still taken; at 450 s the budget is used up, and the call gives up although the
// answer has just come.
TEST_F(SystemDataIOTest, PollsForTheAnswerEvery20msUpTo22500Times) {
  struct Case {
    const char* name;
    std::optional<int64_t> answer_after_us;
    int rc;
    int polls;
  } cases[] = {
      {"answer after one second", kSecond, RC_SUCCESS, 50},
      {"answer at the last poll", (kPolls - 1) * kPoll, RC_SUCCESS, kPolls - 1},
      {"answer after the last poll", kPolls * kPoll, RC_TIMEOUT, kPolls},
      {"no answer", {}, RC_TIMEOUT, kPolls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    fk::world().random_value = INT_MAX;
    fk::world().on_signal = [&c](int) {
      if (c.answer_after_us) fk::after(*c.answer_after_us, [] { leave_echo(0); });
    };
    Bytes buffer = caller_buffer(message(2, 1));
    EXPECT_EQ(call(buffer), c.rc);
    EXPECT_EQ(fk::pauses_of(kPoll), c.polls);
    EXPECT_EQ(fk::world().signals.size(), 1u);
    // A missing answer is not retried and declares no reset, unlike the failed outcomes above. The
    // Current words and IoComplete stay as they are, so the next call must cope with a completion
    // left behind.
    if (c.rc == RC_TIMEOUT) {
      EXPECT_EQ(fk::world().pauses_us.size(), size_t(c.polls)) << "no random pause";
      EXPECT_EQ(fk::region()->IoComplete, c.answer_after_us ? 1 : 0) << "left as it stands";
      EXPECT_EQ(fk::region()->CurrentHandle, handle_);
      EXPECT_EQ(fk::region()->CurrentNode, 0);
      EXPECT_EQ(fk::region()->ResetInProgress, 0);
    } else {
      EXPECT_EQ(fk::world().pauses_us.back(), 10);
      EXPECT_EQ(fk::region()->IoComplete, 0);
    }
    expect_frame_closed();
  }
}

// A relay service that ends while its reply is awaited never answers: the
// poll ends within a second of it going, as if its budget had run out, and
// the lock is released for the next caller.
TEST_F(SystemDataIOTest, APollForAServiceThatEndedStopsWithinASecond) {
  constexpr int64_t kGoneAfter = 3 * kSecond;
  struct Case {
    const char* name;
    // Three ways to stop counting as alive: the service no longer holds the segment, its pid has a
    // different start time, or its start time cannot be read. The last one counts as gone rather
    // than as still running.
    std::function<void()> service_goes;
  } cases[] = {
      {"killed", [] { fk::world().segment_holders.erase(fk::kServicePid); }},
      {"its pid given to a new process", [] { fk::world().start_times[fk::kServicePid] = 99; }},
      {"/proc no longer tells", [] { fk::world().proc_readable = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(1);
    fk::world().on_signal = [&c](int) { fk::after(kGoneAfter, c.service_goes); };
    Bytes buffer = caller_buffer(message(2, 1));
    EXPECT_EQ(call(buffer), RC_TIMEOUT);
    int polls = fk::pauses_of(kPoll);
    // 3 s are 150 polls. The service is looked at about once every 50 polls, so the end must be
    // noticed between poll 150 and poll 200.
    EXPECT_GE(polls, kGoneAfter / kPoll);
    EXPECT_LE(polls, kGoneAfter / kPoll + 50) << "noticed within one look";
    EXPECT_EQ(fk::world().signals.size(), 1u) << "not sent again";
    EXPECT_EQ(fk::region()->ResetInProgress, 0) << "no reset declared";
    EXPECT_EQ(fk::region()->CurrentHandle, handle_) << "left as a reply that never came";
    EXPECT_LE(fk::world().start_time_looks, polls / 50 + 2) << "one look a second";
    expect_frame_closed();
  }
}

// An answer that came after its caller gave up must not be taken as the
// answer to the next request.
TEST_F(SystemDataIOTest, StaleCompletionIsNotTakenForTheNextAnswer) {
  Bytes stale = {9, 0, 0, 0, 0, 0, 's', 't', 'a', 'l', 'e'};
  fk::world().on_signal = [&](int) {
    // Timed for the moment the first call's budget ends, so IoComplete is left at 1 with nobody
    // waiting for it.
    fk::after(kPolls * kPoll, [&] { fk::leave_answer(0, stale, int32_t(stale.size())); });
  };
  Bytes first = caller_buffer(message(2, 1));
  ASSERT_EQ(call(first), RC_TIMEOUT);
  ASSERT_EQ(fk::region()->IoComplete, 1);

  fk::forget_history();
  Bytes own = {9, 0, 0, 0, 0, 0, 'o', 'w', 'n', ' ', 'r', 'e', 'p', 'l', 'y'};
  // The value -1 tells a hook that did not run from one that found IoComplete cleared.
  int32_t complete_when_signalled = -1;
  fk::world().on_signal = [&](int) {
    complete_when_signalled = fk::region()->IoComplete;
    fk::after(5 * kPoll, [&] { fk::leave_answer(0, own, int32_t(own.size())); });
  };
  Bytes request = message(3, 0);
  Bytes second = caller_buffer(request);
  ASSERT_EQ(call(second), RC_SUCCESS);
  // The flag must already be 0 when the service is signalled. Left at 1, the second call would
  // take the stale bytes at its first look without waiting the 5 polls.
  EXPECT_EQ(complete_when_signalled, 0);
  EXPECT_EQ(fk::pauses_of(kPoll), 5) << "waited for its own answer";
  EXPECT_TRUE(std::equal(own.begin(), own.end(), second.begin()));
  EXPECT_EQ(second[own.size()], kSentinel);
  expect_frame_closed();
}

// For kill, 0 means the caller's own process group, -1 every process it may signal, and other
// negative values a process group, so such a pid would hit unrelated processes. The word is
// checked under the lock, hence the one lock taken, and the call is not retried.
TEST_F(SystemDataIOTest, ServicePidThatIsNotAProcessIsNeverSignalled) {
  for (int32_t pid : {0, -1, -2, INT_MIN}) {
    SCOPED_TRACE(pid);
    restart(1);
    fk::region()->ServicePid = pid;
    Bytes buffer = caller_buffer(message(2, 1));
    EXPECT_EQ(call(buffer), RC_SYSTEM_ERROR);
    EXPECT_TRUE(fk::world().signals.empty());
    EXPECT_TRUE(fk::world().pauses_us.empty()) << "returns at once";
    EXPECT_TRUE(fk::world().syslog.empty());
    EXPECT_TRUE(fk::world().stdout_lines.empty());
    EXPECT_EQ(fk::world().lock_takes, 1);
    expect_frame_closed();
  }
}

// The reply is copied from exchange byte 2, bounded by the handle's buffer
// size and by the exchange area; a length the area cannot hold is refused.
TEST_F(SystemDataIOTest, ReplyCopyIsBounded) {
  // Two limits act together: the copy stops at the smaller of buffer size and area, and a length
  // the area cannot hold decides the return code. So 4263 with a 1 KB buffer breaks both, copies
  // 1024 bytes and returns RC_SYSTEM_ERROR, not RC_INVALID_BUFFER. A negative BufferSize copies
  // nothing.
  struct Case {
    const char* name;
    int buffer_kb;
    std::optional<int32_t> buffer_size_word;  // a corrupted BufferSize
    int32_t frame_length;
    int rc;
    size_t copied;
  } cases[] = {
      {"reply of the buffer size", 1, {}, 1024, RC_SUCCESS, 1024},
      {"one byte longer", 1, {}, 1025, RC_INVALID_BUFFER, 1024},
      {"largest reply the area holds", 32, {}, 4262, RC_SUCCESS, 4262},
      {"empty reply", 1, {}, 0, RC_SUCCESS, 0},
      {"negative length", 1, {}, -1, RC_SYSTEM_ERROR, 0},
      {"most negative length", 32, {}, INT_MIN, RC_SYSTEM_ERROR, 0},
      {"beyond the area, 1 KB buffer", 1, {}, 4263, RC_SYSTEM_ERROR, 1024},
      {"beyond the area, 32 KB buffer", 32, {}, 4263, RC_SYSTEM_ERROR, 4262},
      {"largest length, 32 KB buffer", 32, {}, INT_MAX, RC_SYSTEM_ERROR, 4262},
      {"negative BufferSize word", 1, -5, 10, RC_INVALID_BUFFER, 0},
      {"BufferSize word above 32 KB", 1, INT_MAX, 4262, RC_SUCCESS, 4262},
  };
  Bytes reply = reply_bytes(SPLINK_MAX_REPLY_LENGTH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.buffer_kb);
    if (c.buffer_size_word) fk::record(handle_).BufferSize = *c.buffer_size_word;
    fk::region()->CurrentExtra = 99;
    // The area gets the full reply while the length word says whatever the case wants, so bytes
    // copied beyond the bound would be real reply bytes and show up in the buffer.
    fk::world().on_signal = [&](int) { fk::leave_answer(0, reply, c.frame_length); };
    Bytes buffer = caller_buffer(message(2, 1));
    Bytes expected = buffer;
    // Behind the copied bytes the buffer must still hold the request and the sentinels; with an
    // empty or negative length that is the whole buffer.
    std::copy(reply.begin(), reply.begin() + static_cast<long>(c.copied), expected.begin());
    EXPECT_EQ(call(buffer), c.rc);
    EXPECT_EQ(buffer, expected) << "exactly " << c.copied << " bytes copied";
    EXPECT_EQ(fk::region()->CurrentNode, -1);
    EXPECT_EQ(fk::region()->CurrentExtra, -1);
    EXPECT_EQ(fk::region()->CurrentHandle, -1);
    EXPECT_EQ(fk::region()->IoComplete, 0);
    // A refused reply ends the same way as a good one: the Current words are reset, the segment is
    // detached and the lock released before the pause.
    EXPECT_EQ(trace_tail(4), (std::vector<std::string>{"shmdt", "close", "unlink", "pause 1"}))
        << "detached, released, then the random pause";
    expect_frame_closed();
  }
}

// The values fit 1 + floor(10 * r / 2^31). 214748364 * 10 is just below 2^31 and gives 1,
// 214748365 * 10 just above it and gives 2. INT_MAX must stay at 10; dividing by INT_MAX instead
// of 2^31 would give 11.
TEST_F(SystemDataIOTest, RandomPauseOf1To10usAfterTheReply) {
  struct Case {
    int random_value;
    int64_t pause_us;
  } cases[] = {
      {0, 1}, {214748364, 1}, {214748365, 2}, {1073741824, 6}, {2147483000, 10}, {INT_MAX, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random_value);
    restart(1);
    fk::world().random_value = c.random_value;
    fk::answer_requests(0);
    Bytes buffer = caller_buffer(message(2, 1));
    EXPECT_EQ(call(buffer), RC_SUCCESS);
    EXPECT_EQ(fk::world().pauses_us, std::vector<int64_t>{c.pause_us});
    // The pause comes after the unlink, so other callers can take the lock while this one sleeps.
    EXPECT_EQ(trace_tail(2),
              (std::vector<std::string>{"unlink", "pause " + std::to_string(c.pause_us)}));
  }
}

}  // namespace
