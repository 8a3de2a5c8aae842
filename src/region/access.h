// The access frame every operation runs in: attach the region, wait for the
// relay service to be ready, take the lock file, work, then end the session.
// A session that still holds the lock when it ends detaches first and
// releases the lock after. Some paths give the lock back earlier and go on
// attached without it: the event wait while it looks for an event, the
// heartbeat while it beats, and SystemDataIO between attempts and on a busy
// answer, so that after a fifth failed attempt that was busy it marks the
// reset with the lock already released and only then detaches.
#pragma once

#include "platform/platform.h"
#include "protocol/budgets.h"
#include "protocol/decisions.h"
#include "region/parts.h"
#include "splink.h"

namespace splink {

// The readiness looks and the lock-file creates, as protocol/budgets.h
// states them.
using protocol::kLockAttempts;
using protocol::kReadinessPauses;

enum class AttachStatus { attached, lookup_failed, attach_failed };

// What the relay service reports: SPs present, and no reset in progress.
inline protocol::Readiness region_readiness(const SharedRegion* region) {
  return protocol::readiness(load(region->SpCount), load(region->ResetInProgress));
}
inline bool region_ready(const SharedRegion* region) {
  return region_readiness(region) == protocol::Readiness::kReady;
}

// Tests readiness, pausing one second after each failed test, until it
// holds or `max_pauses` pauses have passed (no test after the last one).
// `on_pause(rounds_done)` runs after each pause. Returns the pauses made, or
// -1 when it gave up.
template <class OnPause>
int wait_until_ready(const SharedRegion* region, int max_pauses, OnPause on_pause) {
  for (int pauses = 0;;) {
    if (region_ready(region)) return pauses;
    platform::pause_seconds(protocol::kWaitPauseSeconds);
    on_pause(pauses);
    if (++pauses >= max_pauses) return -1;
  }
}

inline int wait_until_ready(const SharedRegion* region) {
  return wait_until_ready(region, kReadinessPauses, [](int) {});
}

// One operation's hold on the region and the lock. end() (and so the
// destructor) detaches first and releases a lock still held after; unlock()
// releases the lock while the region stays attached. Either way a taken lock
// is released exactly once.
class RegionSession {
 public:
  RegionSession() = default;
  RegionSession(const RegionSession&) = delete;
  RegionSession& operator=(const RegionSession&) = delete;
  ~RegionSession() { end(); }

  AttachStatus attach();
  bool lock();
  // Takes the lock with at most `*tries_left` tries (see take_lock_file), so
  // that several takes within one wait share its tries.
  bool lock(int* tries_left);
  void unlock();
  void end();

  SharedRegion* region() const { return region_; }
  // The segment id the attach used; -1 before an attach.
  int segment_id() const { return segment_id_; }
  bool locked() const { return lock_fd_ >= 0; }

 private:
  SharedRegion* region_ = nullptr;
  int segment_id_ = -1;
  int lock_fd_ = -1;
};

// Creates the lock file, pausing one second between failed tries, and
// counts the tries made off `*tries_left`; gives up (-1) when none is left,
// at once if none was left on entry. The descriptor, or -1.
int take_lock_file(int* tries_left);

// The codes an operation returns when its access frame cannot be entered
// (protocol/decisions.h); a region that cannot be obtained or attached is
// always RC_SYSTEM_ERROR.
using protocol::FrameCodes;

// Attaches, waits for readiness (45 one-second pauses at most) and takes the
// lock. RC_SUCCESS with the session attached and locked, or the code to return.
int enter_frame(RegionSession& session, FrameCodes codes);

}  // namespace splink
