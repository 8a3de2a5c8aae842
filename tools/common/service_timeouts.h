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
inline constexpr int kEventlogStopSeconds = budget::kFrameSeconds + budget::kEventWaitEndSeconds +
                                            budget::kFrameSeconds + kMarginSeconds;

// recover: its look at the processes is time-boxed, then it may take the
// lock once to release dead owners' handles.
inline constexpr int kRecoverWalkSeconds = 5;
inline constexpr int kRecoverSeconds =
    kRecoverWalkSeconds + budget::kLockWaitSeconds + kMarginSeconds;

}  // namespace sptools::service

#endif
