// Event delivery through the real library: the simulator writes the node's
// ring and raises EventReady as the relay service does.
#include <future>
#include <thread>

#include "messages.h"
#include "sim_fixture.h"

namespace splink::integration {
namespace {

constexpr uint8_t kUntouched = 0xEE;
// The library looks for events every three seconds.
constexpr auto kDeliveryLimit = std::chrono::seconds(8);

// A RegisterForEvents call on a thread of its own.
class EventCall {
 public:
  EventCall(int handle, std::vector<const char*> filters = {})
      : handle_(handle), filters_(std::move(filters)), buffer_(1024 + 64, kUntouched) {
    result_ = std::async(std::launch::async, [this] {
      return RegisterForEvents(handle_, buffer_.data(), static_cast<int16_t>(filters_.size()),
                               filters_.empty() ? nullptr : filters_.data());
    });
  }
  // Never leaves the thread behind: a call still waiting is deregistered.
  ~EventCall() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      DeregisterForEvents(handle_);
    }
  }

  // The call's return code, or -1 if it did not return in time.
  int finish() {
    if (result_.wait_for(kDeliveryLimit) != std::future_status::ready) return -1;
    return result_.get();
  }
  Bytes first(size_t count) const { return Bytes(buffer_.begin(), buffer_.begin() + count); }
  bool untouched_from(size_t from) const {
    for (size_t i = from; i < buffer_.size(); ++i) {
      if (buffer_[i] != kUntouched) return false;
    }
    return true;
  }

 private:
  int handle_;
  std::vector<const char*> filters_;
  std::vector<unsigned char> buffer_;
  std::future<int> result_;
};

class EventsTest : public SimulatorTest {
 protected:
  // True once the call on `handle` is armed: an event posted from now on is
  // one it has not seen.
  bool Armed(int handle) {
    return eventually([&] { return segment().load(segment().record(handle).EventWaiting) == 1; },
                      std::chrono::seconds(3));
  }
};

TEST_F(EventsTest, EventPostedDuringAWaitIsDeliveredByteForByte) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  const Bytes event = make_message(0x05, {0x0A, 0x0B, 0x0C}, {0x01, 0x02}, 0x00);
  EventCall call(handle);
  ASSERT_TRUE(Armed(handle));
  sim().ctl("event --node 0 " + hex(event));
  ASSERT_EQ(call.finish(), RC_SUCCESS);
  EXPECT_EQ(call.first(event.size()), event);
  EXPECT_TRUE(call.untouched_from(event.size()));

  // Events that came while no call was waiting are all there, in ring order,
  // across the ring's wrap from slot 15 to 0 (fifteen is the most that a
  // 16-slot ring can hold unread).
  std::vector<Bytes> backlog;
  for (uint8_t i = 0; i < 15; ++i) {
    backlog.push_back(make_message(0x05, {0x0A, i}, Bytes(i, i)));
    sim().ctl("event --node 0 " + hex(backlog.back()));
  }
  for (const Bytes& expected : backlog) {
    EventCall next(handle);
    ASSERT_EQ(next.finish(), RC_SUCCESS);
    EXPECT_EQ(next.first(expected.size()), expected);
  }
}

TEST_F(EventsTest, FilteredEventIsPassedOverAndTheNextOneDelivered) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  const Bytes unwanted = make_message(0x05, {0x0A, 0x0B}, {0x01});
  const Bytes wanted = make_message(0x05, {0x0A, 0x0C}, {0x02, 0x03});
  EventCall call(handle, {"\x0A\x0B"});
  ASSERT_TRUE(Armed(handle));
  sim().ctl("event --node 0 " + hex(unwanted));
  sim().ctl("event --node 0 " + hex(wanted));
  ASSERT_EQ(call.finish(), RC_SUCCESS);
  EXPECT_EQ(call.first(wanted.size()), wanted);
  EXPECT_TRUE(call.untouched_from(wanted.size()));
}

TEST_F(EventsTest, ResetEventPostedDuringAWaitIsDeliveredAndCleared) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  EventCall call(handle);
  ASSERT_TRUE(Armed(handle));
  sim().ctl("reset-event --node 0 --code 263");  // 0x107: data byte 0x07
  ASSERT_EQ(call.finish(), RC_SUCCESS);
  EXPECT_EQ(call.first(15), (Bytes{5, 3, 1, 0, 0, 0, 5, 2, 16, 0x07, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(call.untouched_from(15));
  EXPECT_EQ(segment().load(segment().region().ResetEventCode), 0);
  EXPECT_EQ(segment().load(segment().region().ResetEventNode), -1);
}

TEST_F(EventsTest, DeregistrationFromAnotherProcessEndsTheWait) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  EventCall call(handle);
  ASSERT_TRUE(Armed(handle));
  pid_t child = run_in_child([handle] { return DeregisterForEvents(handle); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for_child(child), RC_SUCCESS);
  EXPECT_EQ(call.finish(), RC_DEREGISTERED);
  EXPECT_TRUE(call.untouched_from(0));
  EXPECT_EQ(segment().load(segment().record(handle).EventsRegistered), 0);
}

// A handle closed while registered is handed out again on another node: the
// new owner starts a registration of its own and gets only what is posted on
// its node, never the slots of the old node's read position.
TEST_F(EventsTest, AReusedHandleNumberOnAnotherNodeGetsOnlyItsNodesEvents) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  {
    EventCall call(handle);
    ASSERT_TRUE(Armed(handle));
    sim().ctl("event --node 0 " + hex(make_message(0x05, {0x40}, {0x07})));
    ASSERT_EQ(call.finish(), RC_SUCCESS);
  }
  sim().ctl("event --node 0 " + hex(make_message(0x05, {0x41}, {0x13, 0x37})));
  ASSERT_EQ(CloseSPDriver(handle), RC_SUCCESS);

  int reused = OpenHandle(1);
  ASSERT_EQ(reused, handle);
  const Bytes posted = make_message(0x05, {0x42}, {0x01});
  EventCall call(reused);
  ASSERT_TRUE(Armed(reused)) << "the call returned at once, with an event never posted";
  sim().ctl("event --node 1 " + hex(posted));
  ASSERT_EQ(call.finish(), RC_SUCCESS);
  EXPECT_EQ(call.first(posted.size()), posted);
  EXPECT_EQ(segment().load(segment().record(reused).EventNode), 1);
}

}  // namespace
}  // namespace splink::integration
