// The decisions of recover: when a lock file may go, which handles are dead,
// and what a release leaves in the record.
#include "recover.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ops_fixture.h"

namespace splinkctl {
namespace {

using namespace splinkctl::testing;

TEST(JudgeLock, RemovableOnlyWhenPresentUnheldAndOld) {
  probe::LockInfo not_looked = lock_file(30, {});
  not_looked.holders_looked = false;
  probe::LockInfo timed_out = lock_file(30, {}, false);
  timed_out.holders_timed_out = true;
  probe::LockInfo foreign_only = lock_file(30, {});
  foreign_only.foreign_readers = {500};
  struct Case {
    const char* what;
    probe::LockInfo lock;
    double min_age;
    LockVerdict expected;
  } cases[] = {
      {"absent", no_lock(), 10, LockVerdict::kAbsent},
      {"held by a live exchange", lock_file(30, {77}), 10, LockVerdict::kInUse},
      {"held by an exchange that waits for a slow answer", lock_file(400, {77}), 10,
       LockVerdict::kInUse},
      {"held, other processes unreadable", lock_file(30, {77}, false), 10, LockVerdict::kInUse},
      {"held longer than any library call holds it", lock_file(452, {77}), 10,
       LockVerdict::kHeldTooLong},
      {"young and not looked at", lock_file(3, {}), 10, LockVerdict::kTooYoung},
      {"exactly the minimum age", lock_file(10, {}), 10, LockVerdict::kTooYoung},
      {"old, not every task readable", lock_file(60, {}, false), 10, LockVerdict::kHoldersUnknown},
      {"old, the walk ran out of time", timed_out, 10, LockVerdict::kHoldersUnknown},
      {"old, never looked at", not_looked, 10, LockVerdict::kHoldersUnknown},
      {"old, only a foreign reader", foreign_only, 10, LockVerdict::kStale},
      {"stale", lock_file(10.5, {}), 10, LockVerdict::kStale},
      {"stale at --min-age 0", lock_file(0.2, {}), 0, LockVerdict::kStale},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_lock(c.lock, c.min_age), c.expected) << c.what;
}

TEST(LockNeedsWalk, OnlyForALockOlderThanTheMinimumAge) {
  EXPECT_FALSE(probe::lock_needs_walk(no_lock(), 0));
  EXPECT_FALSE(probe::lock_needs_walk(lock_file(8, {}), 10));  // an 8-s exchange
  EXPECT_TRUE(probe::lock_needs_walk(lock_file(11, {}), 10));
}

// recover's exit status over its steps: normal operation (an exchange in
// progress, a young lock, handles left for the next run) is success.
TEST(RecoverExitStatus, SuccessInNormalOperation) {
  constexpr Severity kHandlesClear = Severity::kClear;  // none, released, deferred, no segment
  constexpr Severity kHandlesFailed = Severity::kStuck;
  struct Case {
    const char* what;
    LockVerdict lock;
    Severity handles;
    int expected;
  } cases[] = {
      {"nothing there", LockVerdict::kAbsent, kHandlesClear, 0},
      {"a live exchange", LockVerdict::kInUse, kHandlesClear, 0},
      {"a young lock held by nobody", LockVerdict::kTooYoung, kHandlesClear, 0},
      {"stale, removed; handles released", LockVerdict::kStale, kHandlesClear, 0},
      {"holders unknown", LockVerdict::kHoldersUnknown, kHandlesClear, 11},
      {"held past the lock wait", LockVerdict::kHeldTooLong, kHandlesClear, 6},
      {"a release failed", LockVerdict::kAbsent, kHandlesFailed, 6},
      {"stuck wins over unknown", LockVerdict::kHoldersUnknown, kHandlesFailed, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recover_exit_status({lock_severity(c.lock), c.handles}), c.expected) << c.what;
    EXPECT_EQ(recover_exit_status({c.handles, lock_severity(c.lock)}), c.expected) << c.what;
  }
  EXPECT_EQ(recover_exit_status({}), 0);
}

TEST(StillRemovable, TheSameFileAndStillStale) {
  probe::LockInfo first = lock_file(30, {});
  EXPECT_TRUE(still_removable(first, lock_file(31, {}), 10));
  probe::LockInfo recreated = lock_file(1, {});
  recreated.change_time_ns = 2000;  // removed and taken anew, maybe on the same inode
  EXPECT_FALSE(still_removable(first, recreated, 0));
  EXPECT_FALSE(still_removable(first, lock_file(31, {88}), 10));  // taken meanwhile
  EXPECT_FALSE(still_removable(first, no_lock(), 10));
}

// Handle 1 live owner, 2 dead owner, 3 taken with no pid, 4 pid 0, 5 free
// with a dead pid in its record (closed), 6 an EPERM-style live owner.
std::unique_ptr<SharedRegion> mixed_region() {
  auto region = ready_region();
  take_handle(*region, 1, 200, 0);
  take_handle(*region, 2, 300, 1);
  take_handle(*region, 3, -1, 0);
  take_handle(*region, 4, 0, 0);
  region->Records[4].Pid = 301;
  take_handle(*region, 6, 1, 0);
  return region;
}

TEST(FindDeadHandles, OnlyTakenHandlesOfGonePids) {
  auto region = mixed_region();
  std::vector<DeadHandle> dead = find_dead_handles(*region, alive({200, 1}));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].handle, 2);
  EXPECT_EQ(dead[0].pid, 300);
  EXPECT_EQ(dead[0].node, 1);
}

TEST(ReleaseDeadHandle, FreesTheHandleAndClearsAWithdrawalLeftBehind) {
  auto region = mixed_region();
  CallerRecord& r = region->Records[1];  // handle 2
  // A dead owner that was registered, waiting, with a withdrawal pending and
  // a heartbeat mark.
  r.EventsRegistered = 1;
  r.EventWaiting = 1;
  r.EventCancel = 1;
  r.HeartbeatActive = 1;
  r.EventPid = 300;
  r.EventHandle = 2;
  r.EventNode = 1;
  r.EventReadIndex = 4;
  r.EventReady = 1;
  auto before = std::make_unique<SharedRegion>(*region);

  ASSERT_EQ(release_dead_handle(region.get(), {2, 300, 1}), ReleaseResult::kReleased);
  EXPECT_EQ(region->Slots[2].Free, 1);
  EXPECT_EQ(r.Pid, -1);
  EXPECT_EQ(r.Node, -1);
  for (std::int32_t word : {r.EventsRegistered, r.EventWaiting, r.EventCancel, r.HeartbeatActive})
    EXPECT_EQ(word, 0);
  for (std::int32_t word : {r.EventPid, r.EventHandle, r.EventNode, r.EventReadIndex})
    EXPECT_EQ(word, -1);
  EXPECT_EQ(r.EventReady, 1);  // the relay service's word
  EXPECT_EQ(r.BufferSize, 4096);

  // Nothing else in the region changed.
  SharedRegion expected = *before;
  expected.Slots[2] = region->Slots[2];
  expected.Records[1] = region->Records[1];
  EXPECT_EQ(std::memcmp(&expected, region.get(), sizeof(SharedRegion)), 0);
}

TEST(ReleaseDeadHandle, LeavesARecordThatChangedOwner) {
  auto region = mixed_region();
  region->Records[1].Pid = 400;  // reopened by another process meanwhile
  region->Records[1].EventsRegistered = 1;
  auto before = std::make_unique<SharedRegion>(*region);
  EXPECT_EQ(release_dead_handle(region.get(), {2, 300, 1}), ReleaseResult::kOwnerChanged);
  EXPECT_EQ(std::memcmp(before.get(), region.get(), sizeof(SharedRegion)), 0);
}

}  // namespace
}  // namespace splinkctl
