// Whom an exchange signals. ServicePid lies in a world-writable segment, so
// the library signals it only when it names another process that has this
// segment attached (a thread's id names its process); any other value ends
// the call at once, unsignalled, with the region detached and the lock
// released.
#include <gtest/gtest.h>

#include <vector>

#include "relay.h"
#include "unit_support.h"

namespace {

namespace fk = splink::fake;

constexpr int kOwnThread = 4243;     // a thread of the test's own process
constexpr int kServiceThread = 778;  // a thread of the relay service
constexpr int kBystander = 5151;     // a live process without the segment
constexpr int kGone = 9999;          // no such process
constexpr int kOtherClient = 6060;   // another process with the segment attached

class SignalTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fk::reset();
    fk::start_service();
    handle_ = fk::open_handle(0, 4);
    fk::World& w = fk::world();
    w.thread_groups = {{kOwnThread, w.pid}, {kServiceThread, fk::kServicePid}};
    w.live_pids = {kBystander};
    w.segment_holders.insert(kOtherClient);
    fk::answer_requests();
    fk::forget_history();
  }

  int exchange() {
    std::vector<unsigned char> buffer(SPLINK_MAX_REPLY_LENGTH, 0);
    const unsigned char request[] = {1, 1, 0, 0, 0, 0, 0x10};
    std::copy(std::begin(request), std::end(request), buffer.begin());
    return SystemDataIO(handle_, buffer.data(), 0);
  }

  int handle_ = -1;
};

TEST_F(SignalTargetTest, OnlyAnotherProcessWithTheSegmentAttachedIsSignalled) {
  struct Case {
    const char* name;
    int service_pid;
    bool proc_readable;
    bool signalled;
  } cases[] = {
      {"the relay service", fk::kServicePid, true, true},
      {"another client with the segment attached", kOtherClient, true, true},
      {"the calling process itself", fk::world().pid, true, false},
      {"a thread of the calling process", kOwnThread, true, false},
      {"a thread of the relay service: kill reaches the service", kServiceThread, true, true},
      {"a live process without the segment", kBystander, true, false},
      {"a process that no longer exists", kGone, true, false},
      {"the relay service, with /proc unreadable", fk::kServicePid, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fk::forget_history();
    fk::world().proc_readable = c.proc_readable;
    fk::region()->ServicePid = c.service_pid;
    int rc = exchange();
    if (c.signalled) {
      EXPECT_EQ(rc, RC_SUCCESS);
      EXPECT_EQ(fk::world().signals, std::vector<int>{c.service_pid});
    } else {
      EXPECT_EQ(rc, RC_SYSTEM_ERROR);
      EXPECT_TRUE(fk::world().signals.empty());
      EXPECT_TRUE(fk::world().pauses_us.empty()) << "no completion poll under the lock";
      EXPECT_EQ(fk::world().lock_takes, 1);
    }
    splink::unit::expect_frame_closed();
  }
}

// The heartbeat is an exchange too: a ServicePid naming the caller ends it
// with its failure code instead of ending the caller.
TEST_F(SignalTargetTest, HeartbeatNamingItsOwnProcessFailsUnsignalled) {
  fk::region()->ServicePid = fk::world().pid;
  EXPECT_EQ(RegisterForReverseHB(handle_), RC_HB_FAILED);
  EXPECT_TRUE(fk::world().signals.empty());
  splink::unit::expect_frame_closed();
}

}  // namespace
