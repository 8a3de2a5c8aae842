// The simulator's side of the contract, checked directly on the segment:
// the start-up state, frame checking, ring writes, resets, the control
// channel's directory rules and the ctl subcommand.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "messages.h"
#include "sim_fixture.h"

namespace splink::integration {
namespace {

using SimulatorContractTest = SimulatorTest;

// The tests' own messages and frames, against bytes written out by hand: a
// fault in them would hide the same fault in what they are compared with.
TEST(TestMessages, MakeMessageFillsTheHeaderFromTheParts) {
  // 300 data bytes need both length bytes: 300 is 0x012c, so the header must hold 0x2c and then
  // 0x01. A shorter block would leave the high byte 0 and not show a swapped order.
  Bytes data(300, 0x77);
  Bytes message = make_message(0x21, {0x0a, 0x0b}, data, 0x5a);
  ASSERT_EQ(message.size(), 6u + 2 + 300);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 8),
            (Bytes{0x21, 0x02, 0x2c, 0x01, 0x5a, 0x00, 0x0a, 0x0b}));
  EXPECT_EQ(Bytes(message.begin() + 8, message.end()), data);
}

TEST(TestMessages, FrameOfAddsBigEndianLengthAndCheckByte) {
  // Nine message bytes give L = 10. They sum to 18 (0x12), and 0x100 - 0x12 is the check byte
  // 0xee.
  EXPECT_EQ(frame_of({2, 3, 0, 0, 0, 0, 4, 3, 6}), (Bytes{0, 10, 2, 3, 0, 0, 0, 0, 4, 3, 6, 0xee}));
  // 0x80 + 0x80 is 256, which is 0 modulo 256. The subtraction then yields 0x100, which the cast
  // to a byte turns into 0.
  EXPECT_EQ(frame_of({0x80, 0x80}), (Bytes{0, 3, 0x80, 0x80, 0}))
      << "the check byte of a zero sum is 0";
  // 299 bytes give L = 300, or 0x012c, so the high length byte is in use and must come first.
  Bytes frame = frame_of(Bytes(299, 1));
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[1], 0x2c);
  EXPECT_EQ(frame.back(), static_cast<std::uint8_t>(256 - 299 % 256));
}

TEST_F(SimulatorContractTest, StartUpLeavesTheRegionAsTheLibraryNeedsIt) {
  SharedRegion& region = segment().region();
  EXPECT_EQ(segment().load(region.ServicePid), sim().pid());
  EXPECT_EQ(segment().load(region.SpCount), 3);
  EXPECT_EQ(segment().load(region.ResetInProgress), 0);
  EXPECT_EQ(segment().load(region.CurrentHandle), -1);
  EXPECT_EQ(segment().load(region.CurrentNode), -1);
  EXPECT_EQ(segment().load(region.CurrentExtra), -1);
  EXPECT_EQ(segment().load(region.ResetEventNode), -1);
  EXPECT_EQ(segment().load(region.ResetEventCode), 0);
  // ASSERT rather than EXPECT stops at the first wrong handle instead of repeating the failure for
  // every later one.
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    ASSERT_NE(segment().load(region.Slots[handle].Free), 0) << "handle " << handle;
    ASSERT_EQ(segment().load(segment().record(handle).Pid), -1) << "handle " << handle;
    ASSERT_EQ(segment().load(segment().record(handle).Node), -1) << "handle " << handle;
  }
  EXPECT_EQ(segment().load(region.Slots[256].Free), 0) << "handle 256 overlays node 0";
  // The fixture starts the simulator with three nodes, so nodes 0 to 2 have State 1 and the others
  // 0.
  for (int node = 0; node < SPLINK_NODE_COUNT; ++node) {
    EXPECT_EQ(segment().load(region.Nodes[node].State), node < 3 ? 1 : 0) << "node " << node;
  }
}

// Lays a frame into the exchange area by hand, signals the simulator and
// waits for its answer, as the library would for handle 1 on node 0.
class RawExchangeTest : public SimulatorTest {
 protected:
  // True when the simulator answered within `limit`.
  bool Exchange(const Bytes& frame, int32_t frame_length,
                std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    SharedRegion& region = segment().region();
    segment().store(region.CurrentHandle, 1);
    segment().store(region.CurrentNode, 0);
    // -1 is neither of the outcomes the tests expect (0 and 1), so a status read later must have
    // been written for this request and not left by an earlier one.
    segment().store(segment().record(1).ExchangeStatus, -1);
    std::memset(region.ExchangeArea, 0, 4096);
    std::memcpy(region.ExchangeArea, frame.data(), frame.size());
    // The length is passed apart from the frame so that a case can make it contradict the frame's
    // own length bytes.
    segment().store(region.FrameLength, frame_length);
    // IoComplete must be cleared before the signal. Otherwise Answered() could take the previous
    // answer for this one, or the clearing could wipe out a quick new answer.
    segment().store(region.IoComplete, 0);
    kill(sim().pid(), SIGUSR1);
    return Answered(limit);
  }
  bool Answered(std::chrono::milliseconds limit) {
    return eventually([&] { return segment().load(segment().region().IoComplete) != 0; }, limit);
  }
  // Skips the two length bytes. In an answer FrameLength counts the message bytes alone: the
  // heartbeat goes out with 10 and its nine-byte echo is read back with 9. Zero or a negative
  // length gives an empty reply.
  Bytes Reply() {
    SharedRegion& region = segment().region();
    int32_t length = segment().load(region.FrameLength);
    return Bytes(region.ExchangeArea + 2, region.ExchangeArea + 2 + std::max(length, 0));
  }
};

TEST_F(RawExchangeTest, OnlySoundFramesReachTheSpModel) {
  const Bytes heartbeat = {2, 3, 0, 0, 0, 0, 4, 3, 6};
  const Bytes good = frame_of(heartbeat);
  Bytes bad_check = good;
  // Flipping one bit turns 0xee into 0xef, so the bytes sum to 1 modulo 256 while both lengths
  // stay right.
  bad_check.back() ^= 0x01;
  // frame_of computes a valid check byte here too, which leaves the header's DataLength as the
  // only thing wrong with the frame.
  Bytes claims_more = frame_of({2, 3, 1, 0, 0, 0, 4, 3, 6});  // DataLength 1, no data byte
  struct Case {
    const char* name;
    Bytes frame;
    int32_t frame_length;
    int32_t status;
    Bytes reply;
  };
  const Case cases[] = {
      {"sound heartbeat frame", good, 10, 0, {2, 3, 0, 0, 0, 0, 4, 3, 6}},
      {"wrong check byte", bad_check, 10, 1, {}},
      {"FrameLength disagrees with the length bytes", good, 11, 1, {}},
      {"frame length below 7", frame_of({1, 0, 0, 0, 0}), 6, 1, {}},
      {"header claims a data byte the frame lacks", claims_more, 10, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused frames must be answered as well: IoComplete is set, and only the status and the
    // empty reply tell them from the sound one.
    ASSERT_TRUE(Exchange(c.frame, c.frame_length));
    EXPECT_EQ(segment().load(segment().record(1).ExchangeStatus), c.status);
    EXPECT_EQ(Reply(), c.reply);
  }
  nlohmann::json stats = sim().stats();
  // The simulator is fresh for this test, so the counts are exactly the four refused cases and the
  // one sound heartbeat.
  EXPECT_EQ(stats["bad_frames"][0], 4);
  EXPECT_EQ(stats["heartbeats"][0], 1);
}

TEST_F(RawExchangeTest, TimingFaultsWithholdOrRepeatTheAnswer) {
  using std::chrono::milliseconds;
  const Bytes frame = frame_of({2, 3, 0, 0, 0, 0, 4, 3, 6});

  // With a count of 1 the fault is used up by the next request, so it cannot disturb the steps
  // that follow.
  sim().ctl("silent --node 0 on --count 1");
  EXPECT_FALSE(Exchange(frame, 10, milliseconds(300))) << "a silent node never answers";

  sim().ctl("late --node 0 --ms 600");
  EXPECT_FALSE(Exchange(frame, 10, milliseconds(200))) << "not answered yet";
  // Waits again without sending a signal, so the answer seen here can only belong to the request
  // that went unanswered after 200 ms.
  EXPECT_TRUE(Answered(milliseconds(2000))) << "answered late";

  sim().ctl("twice --node 0 --gap-ms 200");
  EXPECT_TRUE(Exchange(frame, 10));
  segment().store(segment().region().IoComplete, 0);  // as the library does once it has seen it
  EXPECT_TRUE(Answered(milliseconds(2000))) << "answered a second time";

  EXPECT_TRUE(Exchange(frame, 10)) << "faults armed for one request are spent";
  // The silent request adds 0 answers, the late one 1, the doubled one 2 and the plain one 1,
  // which makes 4.
  EXPECT_EQ(sim().stats()["answers"][0], 4);
}

TEST_F(SimulatorContractTest, EventsFillTheRingInOrderAndWakeOnlyWaitersOnTheNode) {
  SharedRegion& region = segment().region();
  struct Waiter {
    int handle;
    int32_t waiting;
    int32_t node;
    int32_t ready_after;
  };
  // Only handle 5 both waits and names node 1. Handle 6 waits on another node and handle 7 names
  // node 1 without waiting, so each fails exactly one condition.
  const Waiter waiters[] = {{5, 1, 1, 1}, {6, 1, 0, 0}, {7, 0, 1, 0}};
  for (const Waiter& w : waiters) {
    segment().store(segment().record(w.handle).EventWaiting, w.waiting);
    segment().store(segment().record(w.handle).EventNode, w.node);
  }
  // Starting at the last slot makes a single event show both that the index names the slot written
  // next and that it wraps round.
  segment().store(region.Nodes[1].EventWriteIndex, 15);
  // The old 0x55 bytes would show up after the three event bytes if the slot were not cleared.
  std::memset(region.Nodes[1].EventRing[15], 0x55, SPLINK_RING_SLOT_SIZE);
  sim().ctl("event --node 1 AA BB CC");
  const uint8_t* slot = region.Nodes[1].EventRing[15];
  EXPECT_EQ(Bytes(slot, slot + 4), (Bytes{0xAA, 0xBB, 0xCC, 0x00})) << "the slot is cleared first";
  EXPECT_EQ(segment().load(region.Nodes[1].EventWriteIndex), 0) << "15 is followed by 0";
  for (const Waiter& w : waiters) {
    EXPECT_EQ(segment().load(segment().record(w.handle).EventReady), w.ready_after)
        << "handle " << w.handle;
  }
  EXPECT_FALSE(sim().command("event --node 1 " + hex(Bytes(257, 0x01))).ok)
      << "an event fills at most one 256-byte slot";
}

TEST_F(SimulatorContractTest, StreamPostsPeriodicallyUntilSwitchedOff) {
  sim().ctl("stream --node 2 --period-ms 20 05 01 00 00 00 00 09");
  auto posted = [&] { return sim().stats()["events_posted"][2].get<int>(); };
  ASSERT_TRUE(eventually([&] { return posted() >= 3; }, std::chrono::seconds(2)));
  sim().ctl("stream --node 2 off");
  // Read only after the off command has been answered. The 100 ms that follow span five periods of
  // 20 ms, enough for a stream still running to raise the count.
  int after_off = posted();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(posted(), after_off);
}

TEST_F(SimulatorContractTest, DeclaredResetEndsByItself) {
  sim().ctl("reset --ms 200");
  EXPECT_EQ(segment().load(segment().region().ResetInProgress), 1);
  EXPECT_TRUE(eventually([&] { return segment().load(segment().region().ResetInProgress) == 0; },
                         std::chrono::seconds(2)));
}

TEST_F(SimulatorContractTest, CtlSubcommandPrintsTheAnswerAndExitsWithItsOutcome) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string output;
  };
  // A refused command exits with 1 and leaves the captured output empty.
  const Case cases[] = {
      {{"ping"}, 0, "pong\n"},
      {{"state", "--node", "2", "--value", "7"}, 0, "node 2: State 7\n"},
      {{"no-such-command"}, 1, ""},
      {{"state", "--node", "16", "--value", "1"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> args = {"ctl", "--control", sim().control_dir()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string output;
    EXPECT_EQ(run_simulator_binary(args, output), c.status);
    EXPECT_EQ(output, c.output);
  }
  // Shows that the accepted state command changed the segment and did not merely print its answer.
  EXPECT_EQ(segment().load(segment().region().Nodes[2].State), 7);
}

// Runs of the simulator binary that the fixture does not start.
class SimulatorLifecycleTest : public ::testing::Test {
 protected:
  // Starts no simulator, unlike SimulatorTest, because these tests run the binary themselves and
  // check whether a segment exists at all.
  void SetUp() override { ASSERT_TRUE(in_private_namespace()); }
};

TEST_F(SimulatorLifecycleTest, RefusesAControlDirectoryOthersCanReach) {
  char dir[] = "/tmp/splink-it-open-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp creates the directory for its owner alone, so it has to be opened to others
  // explicitly.
  ASSERT_EQ(chmod(dir, 0755), 0);
  std::string output;
  EXPECT_EQ(run_simulator_binary({"--control", dir}, output), 9);
  EXPECT_EQ(output, "") << "no ready line";
  // Without IPC_CREAT shmget only looks the key up, so a negative result means that no such
  // segment exists.
  EXPECT_LT(shmget(SPLINK_SHM_KEY, 0, 0), 0) << "no segment before the control channel is safe";
  rmdir(dir);
}

TEST_F(SimulatorLifecycleTest, StopWithdrawsAndRemovesTheSegmentUnlessKept) {
  {
    // The block ends this process object before the second simulator starts, as both use the same
    // segment key.
    SimProcess sim({"--nodes", "1"});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_LT(shmget(SPLINK_SHM_KEY, 0, 0), 0);
  }
  {
    SimProcess sim({"--nodes", "1", "--keep-segment"});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(sim.stop(), 0);
    SegmentView segment;
    ASSERT_TRUE(segment.attached());
    EXPECT_EQ(segment.load(segment.region().SpCount), 0) << "clients see no SP any more";
    // A System V segment outlives the processes that used it, so the kept one must be removed here
    // or later tests in this namespace would find it.
    shmctl(shmget(SPLINK_SHM_KEY, 0, 0), IPC_RMID, nullptr);
  }
}

}  // namespace
}  // namespace splink::integration
