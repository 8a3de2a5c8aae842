// The C++ layer (splink.hpp) through the real library against the
// simulator: the handle given back by the destructor, both sends byte for
// byte, stop requests and a close that end an event wait and a heartbeat, a
// stale heartbeat mark cleared, and the messages of the codes.
#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "messages.h"
#include "sim_fixture.h"
#include "splink.hpp"

namespace splink::integration {
namespace {

// The library looks every 3 s; a withdrawn wait returns by the next look.
constexpr auto kOneLookAndMargin = std::chrono::seconds(8);

// The tests run a blocking call on a second thread and poll the caller's record in the shared
// segment to learn when it has reached the library, so that the stop, close or event under test
// meets a call already in progress.
class CppLayerOnSimulator : public SimulatorTest {
 protected:
  // The check does not leave the function, since it has to return a Node: after a refused open,
  // value() throws std::system_error and the test ends there.
  Node OpenNode(int node = 0, int buffer_kb = 1) {
    auto opened = Node::open(node, buffer_kb);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(opened).value();
  }
  bool Armed(int handle) {
    return eventually([&] { return segment().load(segment().record(handle).EventWaiting) == 1; },
                      std::chrono::seconds(3));
  }
  // Posts `event` until the wait in progress has taken it.
  bool PostUntilTaken(const Bytes& event, std::future<Result<Event>>& wait) {
    // Each try waits 4 s, longer than the library's 3 s between looks, before it posts again. Ten
    // tries bound the whole at about 40 s, and every post carries the same bytes, so the caller
    // can compare whichever was taken.
    for (int tries = 0; tries < 10; ++tries) {
      sim().ctl("event --node 0 " + hex(event));
      if (wait.wait_for(std::chrono::seconds(4)) == std::future_status::ready) return true;
    }
    return false;
  }
};

TEST_F(CppLayerOnSimulator, TheDestructorGivesTheHandleBack) {
  int handle = 0;
  {
    Node node = OpenNode(1);
    // Copied out because the Node is gone after this block, while its number still indexes the
    // slot and the record checked below.
    handle = node.handle();
    ASSERT_GE(handle, 1);
    EXPECT_EQ(segment().load(segment().record(handle).Pid), getpid());
  }
  EXPECT_EQ(segment().load(segment().region().Slots[handle].Free), 1);
  EXPECT_EQ(segment().load(segment().record(handle).Pid), -1);
  Node again = OpenNode(1);
  EXPECT_EQ(again.handle(), handle) << "the number was not free again";
}

TEST_F(CppLayerOnSimulator, BothSendsCarryTheMessageByteForByte) {
  Node node = OpenNode(0);
  // 300 data bytes (0x012C) need both bytes of the header's length, so a send that dropped the
  // high byte would show.
  const Bytes request = make_message(0x02, {0x20}, counting_bytes(300, 1));
  auto reply = node.send(request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, request) << "the simulator echoes the message";

  // The 0xEE fill keeps bytes that send never wrote from passing as zeros of a reply.
  std::vector<std::uint8_t> buffer(node.reply_buffer_size(), 0xEE);
  auto length = node.send(request, buffer);
  ASSERT_TRUE(length) << length.error().message();
  ASSERT_EQ(*length, request.size());
  // Compares only the first request.size() bytes, as the buffer may be longer than the reply; the
  // length was asserted just before.
  EXPECT_TRUE(std::equal(request.begin(), request.end(), buffer.begin()));
  // An echo alone could hide an error made alike in both directions, so the frame the simulator
  // received is checked too.
  EXPECT_EQ(sim().stats()["last_frame"][0], hex(frame_of(request)));
}

TEST_F(CppLayerOnSimulator, AStopDuringAWaitEndsItWithinOneLook) {
  Node node = OpenNode(0);
  std::stop_source stop;
  // std::launch::async forces a thread of its own; a deferred call would never arm. The future is
  // declared after node and stop, so it is destroyed first, and its destructor joins the call
  // while both are still alive.
  auto wait = std::async(std::launch::async, [&] { return node.next_event(stop.get_token()); });
  ASSERT_TRUE(Armed(node.handle()));
  stop.request_stop();
  ASSERT_EQ(wait.wait_for(kOneLookAndMargin), std::future_status::ready);
  EXPECT_EQ(wait.get().error(), errc::deregistered);
  // A withdrawal mark left at 1 would end the next wait on this handle before any event came.
  EXPECT_EQ(segment().load(segment().record(node.handle()).EventCancel), 0);

  // Nothing is left pending: the next wait waits for, and delivers, an event.
  const Bytes event = make_message(0x05, {0x0A}, {0x01});
  // No stop token this time, so the wait has to end by delivering the event.
  auto next = std::async(std::launch::async, [&] { return node.next_event(); });
  ASSERT_TRUE(Armed(node.handle()));
  ASSERT_TRUE(PostUntilTaken(event, next));
  auto delivered = next.get();
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_TRUE(std::ranges::equal(delivered->bytes(), event));
}

TEST_F(CppLayerOnSimulator, AStopBeforeTheCallArmedIsRepeatedUntilItEnds) {
  Node node = OpenNode(0);
  // The call waits for the node's State to read 1 before it registers.
  sim().ctl("state --node 0 --value 2");
  std::stop_source stop;
  auto wait = std::async(std::launch::async, [&] { return node.next_event(stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.request_stop();  // finds nothing registered yet
  // State stays at 2 for another half second, so the first withdrawal finds no wait to end. Only
  // then may the call arm, and it ends only if the stop is tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sim().ctl("state --node 0 --value 1");
  // Two seconds more than for an armed wait (8 + 2 = 10), because the call must first see State 1
  // and register.
  ASSERT_EQ(wait.wait_for(kOneLookAndMargin + std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(wait.get().error(), errc::deregistered);
  EXPECT_EQ(segment().load(segment().record(node.handle()).EventCancel), 0);
  EXPECT_EQ(segment().load(segment().record(node.handle()).EventWaiting), 0);
}

TEST_F(CppLayerOnSimulator, AStopEndsTheHeartbeat) {
  Node node = OpenNode(0);
  std::stop_source stop;
  auto beat = std::async(std::launch::async, [&] { return node.heartbeat(stop.get_token()); });
  // One beat counted by the simulator proves that the loop is running before the stop is
  // requested.
  ASSERT_TRUE(eventually([&] { return sim().stats()["heartbeats"][0].get<int>() >= 1; },
                         std::chrono::seconds(5)));
  stop.request_stop();
  ASSERT_EQ(beat.wait_for(kOneLookAndMargin), std::future_status::ready);
  // A stopped heartbeat counts as success, whereas a stopped next_event returns
  // errc::deregistered.
  EXPECT_TRUE(beat.get());
  EXPECT_EQ(segment().load(segment().record(node.handle()).HeartbeatActive), 0);
}

TEST_F(CppLayerOnSimulator, ACloseOnAnotherThreadEndsAWatchAndAHeartbeat) {
  Node node = OpenNode(0);
  std::atomic<int> events{0};
  auto watch = std::async(std::launch::async, [&] {
    // The handler returns true to go on, and ++events > 0 holds at every call, so neither it nor
    // the empty stop token can end the watch; that leaves the close.
    return node.watch({}, [&](const Event&) { return ++events > 0; });
  });
  auto beat = std::async(std::launch::async, [&] { return node.heartbeat({}); });
  ASSERT_TRUE(Armed(node.handle()));
  ASSERT_TRUE(eventually(
      [&] { return segment().load(segment().record(node.handle()).HeartbeatActive) == 1; },
      std::chrono::seconds(5)));
  // Taken before close() because the slot is looked up by this number afterwards.
  int handle = node.handle();
  EXPECT_TRUE(node.close());
  // close() returned after both calls had left the library; each future is
  // set once its function has returned as well, a moment later.
  ASSERT_EQ(watch.wait_for(kOneLookAndMargin), std::future_status::ready);
  ASSERT_EQ(beat.wait_for(kOneLookAndMargin), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  EXPECT_TRUE(beat.get());
  EXPECT_EQ(events, 0);
  EXPECT_EQ(segment().load(segment().region().Slots[handle].Free), 1);
}

TEST_F(CppLayerOnSimulator, AHeartbeatMarkAFailedHeartbeatLeftIsClearedAndTheHeartbeatRuns) {
  Node node = OpenNode(0);
  // Only one reply carries the failing status, so the heartbeat started later gets good answers.
  sim().ctl("reply-status --node 0 --value 1 --count 1");
  // The library's own loop fails at its first beat and leaves the mark set.
  ASSERT_EQ(RegisterForReverseHB(node.handle()), RC_HB_FAILED);
  // The refusal proves that the stale mark is set, which is the state node.heartbeat() has to
  // recover from.
  ASSERT_EQ(RegisterForReverseHB(node.handle()), RC_HB_ALREADY_REGISTERED);
  // The failed beat may already be in the count, so the check below looks for an increase over
  // this value.
  int before = sim().stats()["heartbeats"][0].get<int>();
  std::stop_source stop;
  auto beat = std::async(std::launch::async, [&] { return node.heartbeat(stop.get_token()); });
  // Does not leave the test on failure, so the stop below is still requested and the future's
  // destructor is not left waiting for an endless heartbeat.
  EXPECT_TRUE(eventually([&] { return sim().stats()["heartbeats"][0].get<int>() > before; },
                         std::chrono::seconds(5)));
  stop.request_stop();
  ASSERT_EQ(beat.wait_for(kOneLookAndMargin), std::future_status::ready);
  EXPECT_TRUE(beat.get());
  EXPECT_EQ(segment().load(segment().record(node.handle()).HeartbeatActive), 0);
}

TEST_F(CppLayerOnSimulator, AWatchPassesAMalformedEventOverAndLeavesNothingPending) {
  Node node = OpenNode(0);
  // Posted before the watch starts, so it becomes the first of the two events the handler sees.
  sim().ctl("reset-event --node 0 --code 9");
  // The header claims 6 + 255 + 65535 bytes: more than a ring slot holds.
  const Bytes good = make_message(0x05, {0x0A}, {0x01});
  std::vector<Bytes> seen;
  auto watch = std::async(std::launch::async, [&] {
    return node.watch({}, [&](const Event& event) {
      seen.emplace_back(event.bytes().begin(), event.bytes().end());
      // False at the second event ends the watch. Had the malformed event been handed over, it
      // would be seen[1] in place of the good one.
      return seen.size() < 2;
    });
  });
  ASSERT_TRUE(
      eventually([&] { return segment().load(segment().record(node.handle()).EventWaiting) == 1; },
                 std::chrono::seconds(5)));
  // Byte 1 is 0xFF (255) and bytes 2 and 3 are 0xFFFF (65535), so the header claims 65796 bytes
  // while only three follow it.
  sim().ctl("event --node 0 05ffffff0000010203");
  sim().ctl("event --node 0 " + hex(good));
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], good);
  EXPECT_EQ(segment().load(segment().record(node.handle()).EventCancel), 0);
  EXPECT_EQ(segment().load(segment().record(node.handle()).EventWaiting), 0);
}

TEST_F(CppLayerOnSimulator, FailuresCarryTheirCodeAndAMessage) {
  // Nodes run from 0 to 15, so 16 is the first number out of range.
  auto refused = Node::open(16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errc::open_failed);
  EXPECT_EQ(refused.error().category().name(), std::string("splink"));
  // value() on a failed result must throw; the failure line is reached only if it returns.
  try {
    (void)refused.value();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("open failed"), std::string::npos) << e.what();
  }
  Node node = OpenNode(2);
  // The first Node is still in scope and holds node 2, which is what makes this open fail.
  auto twice = Node::open(2);
  EXPECT_EQ(twice.error(), errc::already_open);
  EXPECT_NE(twice.error().message().find("use that handle"), std::string::npos);
  auto count = node_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
}

}  // namespace
}  // namespace splink::integration
