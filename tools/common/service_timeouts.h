// How long the system services may legitimately take, derived from the
// library's budgets: the units' WatchdogSec, TimeoutStartSec and
// TimeoutStopSec, and the heartbeat's watchdog policy. The units are
// generated from these numbers at build time, so a unit can never claim a
// bound the library does not keep.
#ifndef SPLINK_TOOLS_SERVICE_TIMEOUTS_H
#define SPLINK_TOOLS_SERVICE_TIMEOUTS_H

#include "protocol/budgets.h"

namespace sptools::service {

namespace budget = splink::protocol;

// Slack for scheduling on a loaded machine and for the tool's own work
// around the library calls (printing, closing, unwinding).
inline constexpr int kMarginSeconds = 30;

// The heartbeat sends WATCHDOG=1 after every confirmed beat, and once a
// beat period while a beat is still within the time the library may take
// for it. So the watchdog only fires when the tool itself stops ticking, or
// a beat outlives every bound of the library.
inline constexpr int kWatchdogTickSeconds = static_cast<int>(budget::kBeatPauseSeconds);
inline constexpr int kHeartbeatWatchdogSeconds = 6 * kWatchdogTickSeconds;
// The longest a confirmed beat may be awaited after the previous one (or
// after the loop was registered): the pause and one whole exchange.
inline constexpr int kBeatOverdueSeconds = budget::kBeatSeconds;

// READY=1 follows the first confirmed beat: the open, the registration and
// the first exchange.
inline constexpr int kHeartbeatStartSeconds =
    budget::kOpenSeconds + budget::kFrameSeconds + budget::kExchangeSeconds + kMarginSeconds;
// A stop deregisters, waits for the loop to leave the exchange in progress,
// and closes the handle.
inline constexpr int kHeartbeatStopSeconds =
    budget::kFrameSeconds + budget::kExchangeSeconds + budget::kFrameSeconds + kMarginSeconds;

// The event log's stop withdraws the wait (the withdrawal retried until the
// wait has returned), and closes the handle.
inline constexpr int kEventlogStopSeconds =
    budget::kFrameSeconds + budget::kEventWaitEndSeconds + budget::kFrameSeconds + kMarginSeconds;

// recover: two time-boxed looks at the processes (the first and the
// re-check a second later), then, only when dead owners' handles are to be
// released, a few tries for the lock, one second apart; a lock still busy
// after them is left for the next run.
inline constexpr int kRecoverWalkSeconds = 5;
inline constexpr int kRecoverRecheckSeconds = 1;
inline constexpr int kRecoverLockTries = 3;
inline constexpr int kRecoverSeconds =
    2 * kRecoverWalkSeconds + kRecoverRecheckSeconds +
    (kRecoverLockTries - 1) * static_cast<int>(budget::kWaitPauseSeconds) + kMarginSeconds;

// A stale lock file (its holder died) stops every client until recover
// removes it. recover keeps a lock younger than kRecoverMinAgeSeconds (a
// live holder may have just taken it) and runs every kRecoverPeriodSeconds,
// each run taking at most its two walks and the re-check between them; the
// timer fires within a second of its time. So a lock left at any second is
// gone at most
//   10 (min age) + 15 (period) + 1 (timer accuracy) + 2 * 5 + 1 (one run)
//   = 37 s
// after it was left, within the 44 s that a client which began its lock wait
// at that moment waits for the lock: no client fails on a stale lock that
// nobody else holds.
inline constexpr int kRecoverMinAgeSeconds = 10;
inline constexpr int kRecoverPeriodSeconds = 15;
inline constexpr int kRecoverTimerAccuracySeconds = 1;
inline constexpr int kStaleLockLifeSeconds = kRecoverMinAgeSeconds + kRecoverPeriodSeconds +
                                             kRecoverTimerAccuracySeconds +
                                             2 * kRecoverWalkSeconds + kRecoverRecheckSeconds;
static_assert(kStaleLockLifeSeconds < budget::kLockWaitSeconds,
              "a stale lock must be gone before a client's lock wait ends");

// metrics: status's snapshot, whose looks at /proc are time-boxed within
// one walk of recover's; it takes no lock and waits for nothing else.
inline constexpr int kMetricsSeconds = kRecoverWalkSeconds + kMarginSeconds;

// How often events --metrics and heartbeat --metrics rewrite their file
// while nothing changes, so that its timestamp tells a writer that stopped
// from one with nothing to count.
inline constexpr int kMetricsRewriteSeconds = 15;

}  // namespace sptools::service

#endif
