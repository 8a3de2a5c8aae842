// The fixed waits of the library, stated once. The library paces its polls
// with these numbers; the tools derive from them how long a call may
// legitimately wait (progress lines, --wait-limit, service-manager
// timeouts), so that nothing outside the library keeps a copy that could
// drift. Header-only, no OS calls, no state.
#ifndef SPLINK_PROTOCOL_BUDGETS_H
#define SPLINK_PROTOCOL_BUDGETS_H

namespace splink::protocol {

// Every wait of the access frame gives up after 45 tries, one second apart:
// the readiness looks, the lock-file creates and the looks for a node's
// State.
inline constexpr int kTriesPerWait = 45;
inline constexpr int kReadinessPauses = kTriesPerWait;  // one-second pauses
inline constexpr int kLockAttempts = kTriesPerWait;     // 44 pauses between them
inline constexpr unsigned kWaitPauseSeconds = 1;

// The open: its node wait goes on with the readiness wait's count, pausing
// two seconds a look.
inline constexpr unsigned kOpenNodePauseSeconds = 2;

// SystemDataIO: per attempt a readiness wait of its own, the lock, and the
// completion poll; a busy answer (21, 22) pauses before the next attempt.
inline constexpr int kMaxFailedAttempts = 5;
inline constexpr int kExchangeReadinessRounds = 255;
inline constexpr int kCompletionPolls = 22500;
inline constexpr unsigned kPollPauseMicroseconds = 20000;
inline constexpr unsigned kBusyPauseSeconds = 5;

// RegisterForEvents looks at its EventReady word every three seconds, and
// waits for its node's State with the one-second pauses of the access frame.
inline constexpr unsigned kEventLookPauseSeconds = 3;
inline constexpr int kEventNodePauses = kTriesPerWait;

// RegisterForReverseHB: five seconds from the end of one beat to the next.
inline constexpr unsigned kBeatPauseSeconds = 5;

// What follows is derived, in whole seconds, rounded up: the most a call
// can wait when everything it waits for stays away.

// 45 tries with a pause between each pair.
inline constexpr int kLockWaitSeconds = (kLockAttempts - 1) * kWaitPauseSeconds;
inline constexpr int kReadinessWaitSeconds = kReadinessPauses * kWaitPauseSeconds;
// 22500 polls of 20 ms: 450 s.
inline constexpr int kReplyPollSeconds = static_cast<int>(
    (static_cast<long long>(kCompletionPolls) * kPollPauseMicroseconds + 999999) / 1000000);

// The longest a caller holds the lock file: an exchange attempt polls for
// its answer with the lock held; every other step holds it for moments. One
// second more for those moments.
inline constexpr int kLockHoldSeconds = kReplyPollSeconds + 1;

// One exchange attempt: its readiness wait, the lock, the reply poll and a
// busy answer's pause.
inline constexpr int kExchangeAttemptSeconds = kExchangeReadinessRounds * kWaitPauseSeconds +
                                               kLockWaitSeconds + kReplyPollSeconds +
                                               kBusyPauseSeconds;
// A whole SystemDataIO: five failed attempts, the pause after each included
// (the last busy pause comes before the call gives up). One second more for
// the pause of 1 to 10 microseconds after a reply.
inline constexpr int kExchangeSeconds = kMaxFailedAttempts * kExchangeAttemptSeconds + 1;

// The open call: readiness and node wait share 45 pauses (a node pause is
// the longer one), then the lock.
inline constexpr int kOpenSeconds = kReadinessPauses * kOpenNodePauseSeconds + kLockWaitSeconds;
// The calls that run the plain access frame once: readiness and lock
// (CloseSPDriver, DeregisterForEvents, DeRegisterForReverseHB, and the
// registration step of RegisterForReverseHB).
inline constexpr int kFrameSeconds = kReadinessWaitSeconds + kLockWaitSeconds;

// One heartbeat: the pause before it and its exchange.
inline constexpr int kBeatSeconds = kBeatPauseSeconds + kExchangeSeconds;

// An event wait, once withdrawn, returns within one look, then takes the
// lock again to leave its words.
inline constexpr int kEventWaitEndSeconds =
    static_cast<int>(kEventLookPauseSeconds) + kLockWaitSeconds;

static_assert(kReplyPollSeconds == 450, "22500 polls of 20 ms");
static_assert(kExchangeSeconds == 3771, "5 x (255 + 44 + 450 + 5) + 1");

}  // namespace splink::protocol

#endif
