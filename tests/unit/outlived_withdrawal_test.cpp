// A wait that outlives its withdrawal. The words of one handle's record hold
// one registration; the library cannot tell two waits on one handle apart.
// When a withdrawal returns while the withdrawn call is still in its wait and
// a new registration starts at once, the new one takes the withdrawal meant
// for the old, the old call goes on waiting with nobody registered as
// waiting, and a later event reaches nobody. This is why one handle must
// never have a new wait started while a withdrawn one may still be running.
#include <gtest/gtest.h>

#include <vector>

#include "fake_platform.h"
#include "relay.h"

namespace {

using namespace splink::fake;
using Bytes = std::vector<unsigned char>;

constexpr int64_t kSecond = 1000000;

Bytes event_with_command(unsigned char command) { return {3, 1, 0, 0, 0, 0, command}; }

TEST(OutlivedWithdrawal, NextRegistrationTakesItsWithdrawalAndLaterEventsReachNobody) {
  reset();
  start_service();
  int handle = open_handle(0, 1);
  const Bytes first = event_with_command(0x11), second = event_with_command(0x22);
  Bytes waiter_a(1024, 0), caller_b(1024, 0), caller_c(1024, 0);
  int rc_b = -1, rc_c = -1;
  int32_t waiting_after_second = -1, ready_after_second = -1;

  // While A waits: the withdrawal returns, B registers at once, C registers
  // and waits (each call runs to its end inside this step).
  at(1 * kSecond, [&] {
    EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS);
    rc_b = RegisterForEvents(handle, caller_b.data(), 0, nullptr);
    rc_c = RegisterForEvents(handle, caller_c.data(), 0, nullptr);
  });
  at(2 * kSecond, [&] { post_event(0, first); });
  at(20 * kSecond, [&] {
    post_event(0, second);
    waiting_after_second = record(handle).EventWaiting;
    ready_after_second = record(handle).EventReady;
  });
  at(30 * kSecond, [&] { EXPECT_EQ(DeregisterForEvents(handle), RC_SUCCESS); });

  int rc_a = RegisterForEvents(handle, waiter_a.data(), 0, nullptr);

  EXPECT_EQ(rc_b, RC_DEREGISTERED) << "B took the withdrawal meant for A";
  EXPECT_EQ(rc_c, RC_SUCCESS);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), caller_c.begin()));
  EXPECT_EQ(waiting_after_second, 0) << "A still waits, yet no record says so";
  EXPECT_EQ(ready_after_second, 0) << "the second event was raised for nobody";
  EXPECT_EQ(rc_a, RC_DEREGISTERED) << "A never got the second event";
  EXPECT_GE(world().now_us, 30 * kSecond) << "A outlived its own withdrawal by 29 s";
  EXPECT_EQ(record(handle).EventCancel, 0);
  EXPECT_FALSE(world().lock_held);
  EXPECT_EQ(world().attached, 0);
}

}  // namespace
