// `recover`: clearing the two states that stop every client of a server: a
// lock file left by a process that died holding it, and handles whose owner
// died without closing them. The decisions are pure functions here;
// run_recover (recover.cpp) takes the looks and carries them out.
#ifndef SPLINKCTL_RECOVER_H
#define SPLINKCTL_RECOVER_H

#include <splink.h>

#include <cstdint>
#include <vector>

#include "probe.h"
#include "status_report.h"

namespace splinkctl {

enum class LockVerdict {
  kAbsent,          // nothing to do
  kTooYoung,        // not older than the minimum age: in use or too young to judge
  kInUse,           // a process that could have created it holds it: never removed
  kHeldTooLong,     // held longer than the library ever holds it: that holder is stuck
  kHoldersUnknown,  // the walk could not read every task, or ran out of time
  kStale,           // present, held by nobody, old enough
};
LockVerdict judge_lock(const probe::LockInfo& lock, double min_age_seconds);

// The re-check still allows removal: the same file (device, inode, change
// time) as the first look, and still stale.
bool still_removable(const probe::LockInfo& first, const probe::LockInfo& again,
                     double min_age_seconds);

// How a step weighs in the exit status: 6 when something stuck remains, else
// 11 when the lock's holders are unknown, else 0. Handles left for the next
// run because the lock was in use are no failure: clients are running.
enum class Severity { kClear, kHoldersUnknown, kStuck };
Severity lock_severity(LockVerdict verdict);
int recover_exit_status(const std::vector<Severity>& steps);

struct DeadHandle {
  int handle = 0;
  std::int32_t pid = 0;
  std::int32_t node = 0;
};

// Taken handles (Free 0) whose Pid is above 0 and names no process in this
// pid namespace. Each word is read once: the region may be the live
// segment, written by others while we read.
std::vector<DeadHandle> find_dead_handles(const SharedRegion& region, const PidCheck& pid_check);

enum class ReleaseResult { kReleased, kOwnerChanged };

// With the lock held: RemoveCaller (refused if the record no longer holds
// the dead pid), the event and heartbeat words back to "never registered",
// then FreeHandle last, so the handle is never free while it still carries
// the dead owner's words. EventReady is the relay service's and stays.
ReleaseResult release_dead_handle(SharedRegion* region, const DeadHandle& dead);

}  // namespace splinkctl

#endif
