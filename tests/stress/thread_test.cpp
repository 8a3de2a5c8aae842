// Real threads of one process against the real simulator: a wait ended from
// another thread, a heartbeat with exchanges on the same handle, and threads
// exchanging on handles of different nodes. These run in the
// ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace splink::stress {
namespace {

constexpr int kNodes = 4;

// GoogleTest builds a new fixture for each test, so each one gets its own simulator and its
// counters can be compared with that test's exchanges alone. A failed assertion in SetUp keeps the
// test body from running.
class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(view_.attached());
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed open
  // the test therefore goes on with whatever the call left in the handle, 0 if it wrote nothing.
  int open(int node, int buffer_kb) {
    int handle = 0;
    EXPECT_EQ(OpenSPDriverNode(&handle, buffer_kb, node, nullptr, 0), RC_SUCCESS);
    return handle;
  }
  int32_t word(const int32_t& w) const { return view_.load(w); }
  // Each call fetches the statistics anew, so two calls in one expression agree only once traffic
  // on the node has stopped.
  long long stat(const char* counter, int node) const { return sim_.stats()[counter][node]; }

  // Declaration order matters: the watchdog is built first and destroyed last, so it spans the
  // simulator's start and end, and the view goes before the simulator.
  Watchdog watchdog_{kTestLimit};
  Simulator sim_{kNodes};
  SegmentView view_;
};

// Waits out a random part of a second, so that threads do not all meet the
// lock in the same instant (a caller that finds it taken retries a second
// later).
void start_at_random_moment(std::mt19937& random) {
  // Both bounds are inclusive, giving 0 to 999 ms. Callers seed their generators with fixed,
  // differing numbers, so the delays differ between threads but repeat from run to run.
  std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 999)(random)));
}

TEST_F(ThreadTest, EventWaitEndsWhenAnotherThreadDeregisters) {
  const int handle = open(0, 1);
  std::atomic<int> delivered{0};
  std::atomic<int> final_rc{-1};
  std::atomic<bool> event_exact{false};
  // Not atomic: the waiter writes it once and the test reads it only after the join.
  Clock::time_point returned;
  const Bytes event = make_event(0, 0);
  std::thread waiter([&] {
    for (;;) {
      Bytes buffer(1024, 0);
      int rc = RegisterForEvents(handle, buffer.data(), 0, nullptr);
      if (rc != RC_SUCCESS) {
        returned = Clock::now();
        final_rc = rc;
        return;
      }
      // Stored before the count goes up, so a test thread that sees delivered at 1 also sees this
      // comparison's result.
      event_exact = std::equal(event.begin(), event.end(), buffer.begin());
      delivered++;
    }
  });
  // Also waits for the lock file to go, since a call that meets the lock would lose a second to
  // its retry and blur the timing below.
  auto armed = [&] { return word(view_.record(handle).EventWaiting) == 1 && !lock_file_present(); };
  ASSERT_TRUE(eventually(armed, milliseconds(10000)));
  Bytes second(1024);
  // The waiter must still get the event posted next, which shows that the refused call left its
  // wait intact.
  EXPECT_EQ(RegisterForEvents(handle, second.data(), 0, nullptr), RC_ALREADY_WAITING);

  ASSERT_TRUE(sim_.command(event_command(0, event)).ok);
  EXPECT_TRUE(eventually([&] { return delivered == 1; }, milliseconds(10000)));
  EXPECT_TRUE(event_exact);
  // After the delivery the waiter loops into a new call; deregistering before it waits again would
  // not test the ending of a wait.
  ASSERT_TRUE(eventually(armed, milliseconds(10000)));

  // Taken before the call, so the measured time includes the deregistration itself. The limit of 6
  // s allows two of the 3 s looks.
  Clock::time_point withdrawn = Clock::now();
  EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
  waiter.join();
  double seconds = std::chrono::duration<double>(returned - withdrawn).count();
  std::printf("RC_DEREGISTERED %.2f s after DeregisterForEvents\n", seconds);
  EXPECT_EQ(final_rc, RC_DEREGISTERED);
  EXPECT_LT(seconds, 6.0) << "the wait looks every 3 s";
  EXPECT_EQ(word(view_.record(handle).EventsRegistered), 0);
  EXPECT_EQ(word(view_.record(handle).EventWaiting), 0);
  EXPECT_EQ(word(view_.record(handle).EventCancel), 0);
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

TEST_F(ThreadTest, HeartbeatRunsWhileOtherThreadsExchangeOnTheSameHandle) {
  constexpr int kNode = 1;
  constexpr int kBufferKB = 4;
  constexpr int kExchangers = 3;
  const int handle = open(kNode, kBufferKB);
  std::atomic<int> heartbeat_rc{-1};
  // The call returns only once the heartbeat is deregistered, so it needs a thread of its own.
  std::thread heartbeat([&] { heartbeat_rc = RegisterForReverseHB(handle); });
  ASSERT_TRUE(eventually([&] { return word(view_.record(handle).HeartbeatActive) == 1; },
                         milliseconds(10000)));
  EXPECT_EQ(RegisterForReverseHB(handle), RC_HB_ALREADY_REGISTERED);

  // Exchanges go on until the heartbeat has beaten twice, five seconds apart.
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> exchangers;
  for (int t = 0; t < kExchangers; ++t) {
    exchangers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      start_at_random_moment(random);
      for (uint32_t i = 0; !stop; ++i) {
        // The thread number sits above the low 16 bits: thread 2 at i = 5 sends tag 0x20005, so
        // threads do not share tags until i reaches 65536.
        ExchangeResult result = exchange_echo(handle, kBufferKB, make_request(random, t << 16 | i));
        wrong += result.rc != RC_SUCCESS || result.wrong_bytes != 0;
        exchanges++;
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  // EXPECT lets a timeout still reach the stop flag and the joins; leaving here would destroy
  // joinable threads, which terminates the process.
  EXPECT_TRUE(eventually([&] { return stat("heartbeats", kNode) >= 2; }, milliseconds(15000)));
  stop = true;
  for (std::thread& thread : exchangers) thread.join();

  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
  heartbeat.join();
  EXPECT_EQ(heartbeat_rc, RC_SUCCESS);
  EXPECT_EQ(word(view_.record(handle).HeartbeatActive), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(exchanges, 0);
  // Heartbeats count as requests too: 40 exchanges and 2 heartbeats must give 42. The sum holds
  // only because both kinds of thread have been joined by now.
  EXPECT_EQ(stat("requests", kNode), exchanges + stat("heartbeats", kNode));
  EXPECT_EQ(stat("bad_frames", kNode), 0);
  std::printf("%d exchanges and %lld heartbeats on one handle, %d wrong\n", exchanges.load(),
              stat("heartbeats", kNode), wrong.load());
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

TEST_F(ThreadTest, ThreadsExchangeOnHandlesOfDifferentNodes) {
  constexpr int kThreadsPerHandle = 2;
  constexpr int kExchangesPerThread = 10;
  // These sizes cap the echo requests below: 1 KB allows 1024 - 22 = 1002 and 2 KB allows 2026,
  // while at 4 and 8 KB the fixed bound of 4073 is the smaller. Node 0's canned reply is shorter
  // because 1800 bytes would overflow its 1 KB.
  const int buffer_kb[kNodes] = {1, 2, 4, 8};
  const size_t canned_length[kNodes] = {1000, 1800, 1800, 1800};
  int handles[kNodes];
  for (int node = 0; node < kNodes; ++node) {
    handles[node] = open(node, buffer_kb[node]);
    ASSERT_TRUE(sim_.command(canned_command(node, canned_length[node])).ok);
  }
  // One process, one handle per node, whichever thread asks.
  std::thread([] {
    int again = 0;
    EXPECT_EQ(OpenSPDriverNode(&again, 1, 0, nullptr, 0), RC_ALREADY_OPEN);
  }).join();

  std::atomic<int> wrong{0};
  std::atomic<int> exchanges[kNodes] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kNodes * kThreadsPerHandle; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads over four nodes: threads 1 and 5 both get node 1, so each handle is shared
      // by two threads.
      int node = t % kNodes;
      // The largest request whose echo still fits the handle's buffer.
      RequestShape shape{16, std::min(buffer_kb[node] * 1024 - 6 - 16, 4089 - 16)};
      std::mt19937 random(static_cast<unsigned>(100 + t));
      start_at_random_moment(random);
      for (int i = 0; i < kExchangesPerThread; ++i) {
        // Every other exchange gets its node's canned reply.
        bool canned = i % 2 == 1;
        Bytes request = canned ? canned_request(node, random)
                               : make_request(random, static_cast<uint32_t>(t << 16 | i), shape);
        Bytes reply = canned ? canned_reply(node, canned_length[node]) : echo_of(request);
        ExchangeResult result = exchange_expecting(handles[node], buffer_kb[node], request, reply);
        wrong += result.rc != RC_SUCCESS || result.wrong_bytes != 0;
        exchanges[node]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrong, 0);
  for (int node = 0; node < kNodes; ++node) {
    EXPECT_EQ(exchanges[node], kThreadsPerHandle * kExchangesPerThread);
    // No heartbeat runs in this test, so the requests equal the exchanges alone, 2 * 10 = 20 per
    // node.
    EXPECT_EQ(stat("requests", node), exchanges[node]) << "node " << node;
  }
  // Any thread of the process may close its handles.
  std::thread([&] {
    for (int handle : handles) EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
  }).join();
  EXPECT_FALSE(lock_file_present());
}

}  // namespace
}  // namespace splink::stress
