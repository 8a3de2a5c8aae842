// `recover`: clearing the two states that stop every client of a server: a
// lock file left by a process that died holding it, and handles whose owner
// died without closing them. The decisions are pure functions here; the
// command (cmd_recover.cpp) takes the looks and carries them out.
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
  kTooYoung,        // not older than the minimum age: an exchange in progress, or too
                    // young to judge; its holders are not looked for
  kInUse,           // a process that could have created it holds it: never removed
  kHeldTooLong,     // held longer than the library ever holds it: that holder is stuck
  kHoldersUnknown,  // the walk could not read every task, or ran out of time
  kStale,           // present, held by nobody, old enough
};
LockVerdict judge_lock(const probe::LockInfo& lock, double min_age_seconds);

// Whether the holders must be looked for at all: only a lock file older
// than the minimum age can be stale, and the walk of every process's
// descriptors is the costly part of recover.
bool lock_needs_walk(const probe::LockInfo& lock, double min_age_seconds);

// Whether the re-check still allows removal: the same file (device, inode,
// change time) as the first look, and still stale.
bool still_removable(const probe::LockInfo& first, const probe::LockInfo& again,
                     double min_age_seconds);

// What became of the dead owners' handles.
enum class HandlesOutcome {
  kNone,       // no handle of a dead owner
  kReleased,   // all released (or would be, in a dry run)
  kDeferred,   // the lock was in use: left for the next run
  kNoSegment,  // no segment: nothing to release
  kFailed,     // the segment could not be attached or read
};

// How a step's result weighs in recover's exit status: clear (0), unknown
// holders (11), or something stuck that recover could not clear (6).
enum class Severity { kClear, kHoldersUnknown, kStuck };
Severity lock_severity(LockVerdict verdict);
Severity handles_severity(HandlesOutcome outcome);

// The exit status of a run: 6 when something stuck remains, else 11 when
// the lock's holders are unknown, else 0. Deferred handles are no failure:
// the lock was in use, so clients are running; the next run releases them.
int recover_exit_status(const std::vector<Severity>& steps);

struct DeadHandle {
  int handle = 0;
  std::int32_t pid = 0;
  std::int32_t node = 0;
};

// Taken handles (Free 0) whose Pid is above 0 and names no process in this
// pid namespace. Each word is read once, through protocol/words.h: the
// region may be the live segment, written by others while we read.
std::vector<DeadHandle> find_dead_handles(const SharedRegion& region, const PidCheck& pid_check);

// Puts a record's event and heartbeat words back to "never registered" with
// no withdrawal pending, so the next owner of the handle number inherits
// neither a registration nor a withdrawal. EventReady is the relay
// service's and stays as it is.
void reset_event_words(CallerRecord& record);

enum class ReleaseResult { kReleased, kOwnerChanged };

// With the lock held: RemoveCaller (refused if the record no longer holds
// the dead pid), the event words reset, then FreeHandle last, so the handle
// is never free while it still carries the dead owner's words.
ReleaseResult release_dead_handle(SharedRegion* region, const DeadHandle& dead);

}  // namespace splinkctl

#endif
