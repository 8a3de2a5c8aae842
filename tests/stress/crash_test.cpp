// Processes that die at the worst moments: a client killed while it waits
// for events, while it runs a heartbeat, between exchanges and while it holds
// the lock, and the simulator killed in the middle of an exchange. Two peer
// processes run throughout: one waits for events on node 0, one exchanges on
// node 1 with a heartbeat on the same handle. They must go on unaffected.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "harness.h"

// The lock-code test's process pauses on a clock of its own: the library's
// pauses (nanosleep, defined here for this program) are counted per thread
// and return at once, so its 45 lock attempts take no time and the test
// counts their pauses instead of timing them. Every other process of the
// program, and that one until it starts counting, sleeps as usual (through
// clock_nanosleep, which this definition leaves alone).
namespace splink::stress {
std::atomic<bool> pauses_are_counted{false};
thread_local std::int64_t counted_pause_ms = 0;
}  // namespace splink::stress

extern "C" int nanosleep(const struct timespec* wanted, struct timespec* remaining) {
  using splink::stress::counted_pause_ms;
  if (!splink::stress::pauses_are_counted) {
    int error = clock_nanosleep(CLOCK_REALTIME, 0, wanted, remaining);
    if (error == 0) return 0;
    errno = error;
    return -1;
  }
  counted_pause_ms += static_cast<std::int64_t>(wanted->tv_sec) * 1000 + wanted->tv_nsec / 1000000;
  sched_yield();
  return 0;
}

namespace splink::stress {
namespace {

constexpr int kNodes = 3;
constexpr int kReaderNode = 0;
constexpr int kPeerNode = 1;
constexpr int kVictimNode = 2;
constexpr int kBufferKB = 4;
constexpr milliseconds kPeerPause(100);  // between the exchanging peer's exchanges
// Long enough that a delayed answer never lands while a test runs.
constexpr const char* kHoldExchange = "delay --node 2 --ms 300000 --count 1";

struct Board {
  // The peer that waits for events.
  std::atomic<int> reader_handle;
  std::atomic<int> delivered;
  std::atomic<int> last_seq;
  std::atomic<int> reader_rc;
  // The peer that exchanges and beats.
  std::atomic<int> peer_handle;
  std::atomic<int> exchanges;
  std::atomic<int> heartbeat_rc;
  std::atomic<bool> stop_exchanges;
  // The victim.
  std::atomic<int> victim_handle;
  std::atomic<int> victim_exchanges;
  std::atomic<int> victim_rc;
  std::atomic<int> mismatches;
  FailureNotes failures;
};

// --- the peers --------------------------------------------------------------

int open_or_note(Board& board, int node) {
  int handle = 0;
  int rc = OpenSPDriverNode(&handle, kBufferKB, node, nullptr, 0);
  if (rc == RC_SUCCESS) return handle;
  board.failures.note("pid %d: open of node %d returned %d", getpid(), node, rc);
  return 0;
}

void check_event(Board& board, const Bytes& buffer) {
  int expected_seq = board.last_seq + 1;
  Bytes expected = make_event(kReaderNode, expected_seq);
  if (!std::equal(expected.begin(), expected.end(), buffer.begin())) {
    board.mismatches++;
    board.failures.note("reader: event %d not delivered as posted", expected_seq);
  }
  board.last_seq = expected_seq;
  board.delivered++;
}

int run_reader(Board& board) {
  int handle = open_or_note(board, kReaderNode);
  if (!handle) return 1;
  board.reader_handle = handle;
  for (;;) {
    Bytes buffer(kBufferKB * 1024, 0);
    int rc = RegisterForEvents(handle, buffer.data(), 0, nullptr);
    if (rc != RC_SUCCESS) {
      board.reader_rc = rc;
      break;
    }
    check_event(board, buffer);
  }
  return CloseSPDriver(handle) == RC_SUCCESS ? 0 : 1;
}

void exchange_once(Board& board, int handle, std::atomic<int>& count, std::mt19937& random) {
  Bytes request = make_request(random, static_cast<uint32_t>(getpid()), {16, 2000});
  ExchangeResult result = exchange_echo(handle, kBufferKB, request);
  if (result.rc != RC_SUCCESS) {
    board.failures.note("pid %d: exchange returned %d", getpid(), result.rc);
    return;
  }
  if (result.wrong_bytes != 0) board.mismatches++;
  count++;
}

int run_exchanging_peer(Board& board) {
  int handle = open_or_note(board, kPeerNode);
  if (!handle) return 1;
  board.peer_handle = handle;
  std::thread heartbeat([&] { board.heartbeat_rc = RegisterForReverseHB(handle); });
  std::mt19937 random(static_cast<unsigned>(getpid()));
  while (!board.stop_exchanges) {
    exchange_once(board, handle, board.exchanges, random);
    std::this_thread::sleep_for(kPeerPause);
  }
  heartbeat.join();  // ends when the test deregisters it
  return CloseSPDriver(handle) == RC_SUCCESS ? 0 : 1;
}

// --- the fixture --------------------------------------------------------------

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(view_.attached());
    board_->last_seq = -1;
    reader_ = children_.spawn([this] { return run_reader(*board_); });
    peer_ = children_.spawn([this] { return run_exchanging_peer(*board_); });
    ASSERT_TRUE(eventually([this] { return peers_running(); }, milliseconds(20000)))
        << board_->failures.summary();
  }

  const CallerRecord& record(int handle) const { return view_.record(handle); }
  int32_t word(const int32_t& w) const { return view_.load(w); }

  bool peers_running() const {
    int reader = board_->reader_handle;
    int peer = board_->peer_handle;
    return reader > 0 && word(record(reader).EventWaiting) == 1 && peer > 0 &&
           word(record(peer).HeartbeatActive) == 1 && board_->exchanges > 0;
  }

  // The victim's handle once it has one, with the lock free again.
  int victim_handle() const {
    EXPECT_TRUE(eventually([this] { return board_->victim_handle > 0; }, milliseconds(20000)))
        << board_->failures.summary();
    return board_->victim_handle;
  }

  void post_event() {
    ControlAnswer answer =
        sim_.command(event_command(kReaderNode, make_event(kReaderNode, posted_++)));
    ASSERT_TRUE(answer.ok) << answer.text;
  }

  // An event reaches the waiting peer and the exchanging peer gets through
  // a few more exchanges.
  void expect_peers_unaffected() {
    int exchanges = board_->exchanges;
    post_event();
    expect_posted_events_read();
    expect_exchanges_go_on(exchanges);
  }
  void expect_posted_events_read() {
    EXPECT_TRUE(eventually([this] { return board_->delivered == posted_; }, milliseconds(10000)));
  }
  void expect_exchanges_go_on(int exchanges_before) {
    EXPECT_TRUE(
        eventually([&] { return board_->exchanges >= exchanges_before + 3; }, milliseconds(10000)));
    EXPECT_EQ(board_->failures.count, 0) << board_->failures.summary();
  }

  // Ends both peers through the library and checks how they ended.
  void finish_peers() {
    ASSERT_EQ(DeregisterForEvents(board_->reader_handle), RC_SUCCESS);
    ASSERT_EQ(DeRegisterForReverseHB(board_->peer_handle), RC_SUCCESS);
    board_->stop_exchanges = true;
    EXPECT_EQ(children_.wait(reader_, milliseconds(20000)), 0);
    EXPECT_EQ(children_.wait(peer_, milliseconds(20000)), 0);
    EXPECT_EQ(board_->reader_rc, RC_DEREGISTERED);
    EXPECT_EQ(board_->heartbeat_rc, RC_SUCCESS) << "the peer's heartbeat failed on the way";
    EXPECT_EQ(board_->mismatches, 0);
    EXPECT_EQ(board_->failures.count, 0) << board_->failures.summary();
    EXPECT_FALSE(lock_file_present());
  }

  // A handle whose process died stays taken with its pid: nobody else may
  // exchange on it or close it.
  void expect_handle_orphaned(int handle, pid_t dead, int node) {
    EXPECT_EQ(view_.free_word(handle), 0);
    EXPECT_EQ(word(record(handle).Pid), dead);
    EXPECT_EQ(word(record(handle).Node), node);
    Bytes request = {1, 1, 0, 0, 0, 0, 0x42};
    request.resize(kBufferKB * 1024);
    EXPECT_EQ(SystemDataIO(handle, request.data(), 0), RC_INVALID_HANDLE);
    EXPECT_EQ(CloseSPDriver(handle), RC_INVALID_HANDLE);
  }

  Watchdog watchdog_{kTestLimit};
  Simulator sim_{kNodes};
  SegmentView view_;
  Shared<Board> board_;
  Children children_;
  pid_t reader_ = -1;
  pid_t peer_ = -1;
  int posted_ = 0;
};

TEST_F(CrashTest, ClientKilledWhileWaitingForEvents) {
  pid_t victim = children_.spawn([this] {
    int handle = open_or_note(*board_, kReaderNode);
    board_->victim_handle = handle;
    Bytes buffer(kBufferKB * 1024);
    RegisterForEvents(handle, buffer.data(), 0, nullptr);
    return 3;  // never reached: it is killed in its wait
  });
  int handle = victim_handle();
  ASSERT_TRUE(
      eventually([&] { return word(record(handle).EventWaiting) == 1 && !lock_file_present(); },
                 milliseconds(10000)));
  children_.kill_hard(victim);

  expect_peers_unaffected();
  EXPECT_EQ(word(record(handle).EventsRegistered), 1)
      << "nothing ends a dead waiter's registration";
  EXPECT_EQ(word(record(handle).EventWaiting), 1);
  expect_handle_orphaned(handle, victim, kReaderNode);
  // Any process may withdraw the dead waiter's registration.
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  EXPECT_EQ(word(record(handle).EventsRegistered), 0);
  finish_peers();
}

TEST_F(CrashTest, ClientKilledWhileRunningAHeartbeat) {
  pid_t victim = children_.spawn([this] {
    int handle = open_or_note(*board_, kVictimNode);
    board_->victim_handle = handle;
    RegisterForReverseHB(handle);
    return 3;  // never reached: it is killed between two heartbeats
  });
  int handle = victim_handle();
  // Its first heartbeat has been answered; the next comes five seconds later.
  ASSERT_TRUE(eventually(
      [&] { return sim_.stats()["heartbeats"][kVictimNode] == 1 && !lock_file_present(); },
      milliseconds(10000)));
  children_.kill_hard(victim);

  long long peer_beats = sim_.stats()["heartbeats"][kPeerNode];
  expect_peers_unaffected();
  EXPECT_TRUE(eventually([&] { return sim_.stats()["heartbeats"][kPeerNode] > peer_beats; },
                         milliseconds(8000)))
      << "the peer's heartbeat goes on";
  EXPECT_EQ(sim_.stats()["heartbeats"][kVictimNode], 1);
  EXPECT_EQ(word(record(handle).HeartbeatActive), 1) << "nothing clears a dead loop's mark";
  expect_handle_orphaned(handle, victim, kVictimNode);
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
  EXPECT_EQ(word(record(handle).HeartbeatActive), 0);
  finish_peers();
}

TEST_F(CrashTest, ClientKilledBetweenExchanges) {
  pid_t victim = children_.spawn([this] {
    int handle = open_or_note(*board_, kVictimNode);
    std::mt19937 random(7);
    exchange_once(*board_, handle, board_->victim_exchanges, random);
    board_->victim_handle = handle;
    pause();  // killed here, after one exchange and before the next
    return 3;
  });
  int handle = victim_handle();
  ASSERT_EQ(board_->victim_exchanges, 1) << board_->failures.summary();
  children_.kill_hard(victim);

  expect_peers_unaffected();
  EXPECT_EQ(word(record(handle).ExchangeStatus), 0);
  expect_handle_orphaned(handle, victim, kVictimNode);
  finish_peers();
}

TEST_F(CrashTest, ClientKilledHoldingTheLockUntilTheFileIsRemoved) {
  ASSERT_TRUE(sim_.command(kHoldExchange).ok);
  pid_t victim = children_.spawn([this] {
    int handle = open_or_note(*board_, kVictimNode);
    board_->victim_handle = handle;
    std::mt19937 random(7);
    exchange_once(*board_, handle, board_->victim_exchanges, random);
    return 3;  // never reached: its answer is held back and it is killed waiting
  });
  int handle = victim_handle();
  ASSERT_TRUE(eventually(
      [&] { return word(view_.region().CurrentHandle) == handle && lock_file_present(); },
      milliseconds(10000)));
  children_.kill_hard(victim);

  // The file outlives its holder and holds everyone else off.
  EXPECT_TRUE(lock_file_present());
  int exchanges = board_->exchanges;
  post_event();
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_TRUE(lock_file_present());
  EXPECT_LE(board_->exchanges, exchanges + 1) << "an exchange got past a held lock";
  EXPECT_EQ(board_->delivered, 0) << "an event was read past a held lock";
  EXPECT_TRUE(children_.running(reader_) && children_.running(peer_));

  // What an operator does once no process holds it: service comes back.
  ASSERT_TRUE(remove_lock_file());
  expect_posted_events_read();
  expect_exchanges_go_on(board_->exchanges);
  finish_peers();
}

// The relay service killed while a caller polls for its reply: that poll
// notices within about a second, ends with the no-reply code and gives the
// lock back; the other processes are not disturbed by it.
TEST_F(CrashTest, SimulatorKilledMidExchangeEndsThatPollAndDisturbsNoOtherProcess) {
  ASSERT_TRUE(sim_.command(kHoldExchange).ok);
  board_->victim_rc = -1;
  pid_t waiter = children_.spawn([this] {
    int handle = open_or_note(*board_, kVictimNode);
    board_->victim_handle = handle;
    std::mt19937 random(7);
    Bytes request = make_request(random, static_cast<uint32_t>(getpid()), {16, 2000});
    board_->victim_rc = exchange_echo(handle, kBufferKB, request).rc;
    return 0;
  });
  int handle = victim_handle();
  ASSERT_TRUE(eventually(
      [&] { return word(view_.region().CurrentHandle) == handle && lock_file_present(); },
      milliseconds(10000)));
  int delivered = board_->delivered;
  sim_.kill_hard();

  // Far less than the 450 s reply budget; the bound only keeps a hang short.
  EXPECT_EQ(children_.wait(waiter, milliseconds(20000)), 0);
  EXPECT_EQ(board_->victim_rc, RC_TIMEOUT);
  EXPECT_FALSE(lock_file_present()) << "the lock was given back";
  EXPECT_TRUE(children_.running(reader_));
  EXPECT_TRUE(children_.running(peer_));
  EXPECT_EQ(word(record(board_->reader_handle).EventWaiting), 1);
  EXPECT_EQ(board_->delivered, delivered);
  EXPECT_EQ(board_->mismatches, 0);
  // A segment left by a killed service still answers the node-count query,
  // which takes no lock.
  int nodes = 0;
  EXPECT_EQ(OpenSPDriverNode(nullptr, 1, 0, &nodes, 0), RC_SUCCESS);
  EXPECT_EQ(nodes, kNodes);
}

// --- the lock codes themselves, on pauses that take no time -------------------

// What each operation returns once a dead holder has left the lock file.
struct LockCodeCase {
  const char* operation;
  int expected;
  std::atomic<int> rc;
  std::atomic<std::int64_t> paused_ms;  // the pauses it made, counted
};

struct LockCodeBoard {
  std::atomic<bool> opened;  // the caller has its handle, before the lock is left behind
  std::atomic<bool> go;
  LockCodeCase cases[7] = {
      {"SystemDataIO", RC_TIMEOUT, {-1}, {0}},
      {"OpenSPDriverNode", RC_TIMEOUT, {-1}, {0}},
      {"CloseSPDriver", RC_CLOSE_FAILED, {-1}, {0}},
      {"RegisterForEvents", RC_SYSTEM_ERROR, {-1}, {0}},
      {"DeregisterForEvents", RC_SYSTEM_ERROR, {-1}, {0}},
      {"RegisterForReverseHB", RC_TIMEOUT, {-1}, {0}},
      {"DeRegisterForReverseHB", RC_TIMEOUT, {-1}, {0}},
  };
};

int call_operation(int index, int handle) {
  Bytes buffer(kBufferKB * 1024, 0);
  buffer[0] = 1;
  buffer[1] = 1;
  int other = 0;
  switch (index) {
    case 0:
      return SystemDataIO(handle, buffer.data(), 0);
    case 1:
      return OpenSPDriverNode(&other, kBufferKB, kVictimNode, nullptr, 0);
    case 2:
      return CloseSPDriver(handle);
    case 3:
      return RegisterForEvents(handle, buffer.data(), 0, nullptr);
    case 4:
      return DeregisterForEvents(handle);
    case 5:
      return RegisterForReverseHB(handle);
    default:
      return DeRegisterForReverseHB(handle);
  }
}

// Opens a handle, waits for the go, then runs every operation at once, each
// on a thread of its own, with the pauses counted.
int run_lock_code_caller(LockCodeBoard& board) {
  int handle = 0;
  if (OpenSPDriverNode(&handle, kBufferKB, kReaderNode, nullptr, 0) != RC_SUCCESS) return 1;
  board.opened = true;
  while (!board.go) std::this_thread::sleep_for(milliseconds(10));
  pauses_are_counted = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 7; ++i) {
    threads.emplace_back([&board, i, handle] {
      board.cases[i].rc = call_operation(i, handle);
      board.cases[i].paused_ms = counted_pause_ms;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// A client killed while it holds the lock leaves the file behind: every
// operation of every other process then makes its 45 attempts, with a
// one-second pause between two (44 s, and no other pause: the relay service
// is ready), and fails with its own lock code; the file stays.
TEST(LockLeftBehind, EveryOperationFailsWithItsLockCodeAfter45Attempts) {
  ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
  Watchdog watchdog(kTestLimit);
  Simulator sim(kNodes);
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(sim.command(kHoldExchange).ok);
  SegmentView view;
  Shared<LockCodeBoard> board;
  Children children;
  pid_t caller = children.spawn([&] { return run_lock_code_caller(*board); });
  // The caller's own open must not meet the lock the victim leaves behind:
  // it would make its 45 attempts with real pauses, before the go.
  ASSERT_TRUE(eventually([&] { return board->opened.load(); }, milliseconds(10000)));
  pid_t victim = children.spawn([] {
    int handle = 0;
    OpenSPDriverNode(&handle, kBufferKB, kVictimNode, nullptr, 0);
    Bytes request = {1, 1, 0, 0, 0, 0, 0x42};
    request.resize(kBufferKB * 1024);
    return SystemDataIO(handle, request.data(), 0);  // its answer is held back
  });
  ASSERT_TRUE(
      eventually([&] { return view.load(view.region().CurrentHandle) > 0 && lock_file_present(); },
                 milliseconds(10000)));
  children.kill_hard(victim);
  board->go = true;
  ASSERT_EQ(children.wait(caller, milliseconds(30000)), 0);
  for (const LockCodeCase& c : board->cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.rc, c.expected);
    EXPECT_EQ(c.paused_ms, 44 * 1000) << "not 44 one-second pauses between 45 attempts";
  }
  EXPECT_TRUE(lock_file_present());
}

}  // namespace
}  // namespace splink::stress
