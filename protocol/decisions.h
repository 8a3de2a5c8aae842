// The library's decisions over the words it reads, as pure functions: the
// library calls them to act, and the tools call the same functions to
// foresee what a call will do, so that the two can never disagree. Each
// returns a reason (an enum or a small struct), never a sentence: the texts
// belong to whoever reports them. The waits come from budgets.h.
// Header-only, no OS calls, no allocation, no state.
#ifndef SPLINK_PROTOCOL_DECISIONS_H
#define SPLINK_PROTOCOL_DECISIONS_H

#include <cstdint>

#include "protocol/budgets.h"
#include "splink.h"

namespace splink::protocol {

// The operations that decide something over the segment. The open call
// covers OpenSPDriver, OpenSPDriverNode and OpenUsbSPDriverNode with a
// handle pointer (the SpCount query decides nothing).
enum class Call {
  kOpen,
  kExchange,
  kEvents,
  kHeartbeat,
  kClose,
  kDeregisterEvents,
  kDeregisterHeartbeat
};

// --- readiness ---------------------------------------------------------------

// The region is ready when the relay service reports SPs (SpCount nonzero,
// whatever its sign: no call compares a node with it) and no reset.
enum class Readiness { kReady, kNoSp, kResetInProgress };

constexpr Readiness readiness(std::int32_t sp_count, std::int32_t reset_in_progress) {
  if (sp_count == 0) return Readiness::kNoSp;
  if (reset_in_progress != 0) return Readiness::kResetInProgress;
  return Readiness::kReady;
}

// The one-second pauses of a call's readiness wait: the exchange has its
// own, longer one.
constexpr int readiness_pauses(Call call) {
  return call == Call::kExchange ? kExchangeReadinessRounds : kReadinessPauses;
}

// What a call returns when its readiness wait gives up, and when it cannot
// take the lock.
struct FrameCodes {
  int not_ready;
  int lock_failed;
};

constexpr FrameCodes frame_codes(Call call) {
  switch (call) {
    case Call::kEvents:
    case Call::kDeregisterEvents:
      return {RC_TIMEOUT, RC_SYSTEM_ERROR};
    case Call::kClose:
      return {RC_CLOSE_FAILED, RC_CLOSE_FAILED};
    default:
      return {RC_TIMEOUT, RC_TIMEOUT};
  }
}

// --- the node ----------------------------------------------------------------

// What a node's number and State say. The relay service leaves State 0 on
// a node where it found no SP, and sets 1 on one it serves.
enum class NodeVerdict { kUsable, kNoSuchNode, kWithoutSp, kNotReady };

constexpr bool is_node(long long node) { return node >= 0 && node < SPLINK_NODE_COUNT; }

// `state` counts only when `node` is 0 to 15.
constexpr NodeVerdict node_verdict(long long node, std::int32_t state) {
  if (!is_node(node)) return NodeVerdict::kNoSuchNode;
  if (state == 1) return NodeVerdict::kUsable;
  return state == 0 ? NodeVerdict::kWithoutSp : NodeVerdict::kNotReady;
}

// What a call does with its node once the region is ready: go on, wait for
// State 1 (and return `rc` when the wait gives up), or return `rc` at once.
struct NodeStep {
  enum Kind { kGoOn, kWait, kFail } kind;
  int rc;
};

constexpr NodeStep node_step(Call call, NodeVerdict verdict) {
  if (verdict == NodeVerdict::kUsable) return {NodeStep::kGoOn, RC_SUCCESS};
  switch (call) {
    case Call::kOpen:
      // The open waits for any State but 1, on what is left of its pauses.
      if (verdict == NodeVerdict::kNoSuchNode) return {NodeStep::kFail, RC_OPEN_FAILED};
      return {NodeStep::kWait, RC_OPEN_FAILED};
    case Call::kEvents:
      if (verdict == NodeVerdict::kNoSuchNode) return {NodeStep::kFail, RC_INVALID_HANDLE};
      if (verdict == NodeVerdict::kWithoutSp) return {NodeStep::kFail, RC_SYSTEM_ERROR};
      return {NodeStep::kWait, RC_TIMEOUT};
    case Call::kExchange:
    case Call::kHeartbeat:
      if (verdict == NodeVerdict::kNoSuchNode) return {NodeStep::kFail, RC_INVALID_HANDLE};
      return {NodeStep::kFail, RC_SYSTEM_ERROR};
    default:
      return {NodeStep::kGoOn, RC_SUCCESS};  // the close and the withdrawals look at no node
  }
}

// The most a call waits for its node's State, once the region was ready at
// the first look; 0 for the calls that never wait for it.
constexpr int node_wait_seconds(Call call) {
  if (call == Call::kOpen) return kReadinessPauses * static_cast<int>(kOpenNodePauseSeconds);
  if (call == Call::kEvents) return kEventNodePauses * static_cast<int>(kWaitPauseSeconds);
  return 0;
}

// --- whom the exchange may signal ----------------------------------------------

// The segment is world-writable, so ServicePid may name any process. Only
// another process that has this very segment attached can be the relay
// service: never the caller or one of its threads (SIGUSR1 would end it
// while it holds the lock), never 0 or a negative value (a process group,
// every process), and never a pid whose process is gone or a bystander.
enum class SignalVerdict { kMaySignal, kNotAPid, kCaller, kWithoutSegment };

// From the word alone: kMaySignal says the process is worth a look.
constexpr SignalVerdict signal_verdict(std::int32_t pid, std::int32_t own_pid) {
  if (pid <= 0) return SignalVerdict::kNotAPid;
  if (pid == own_pid) return SignalVerdict::kCaller;
  return SignalVerdict::kMaySignal;
}

// What /proc says of that process: whether it is one of the caller's own
// threads, and whether it has the segment attached (false when it is gone
// or cannot be looked at).
struct ProcessFacts {
  bool callers_own;
  bool has_segment;
};

constexpr SignalVerdict signal_verdict(std::int32_t pid, std::int32_t own_pid, ProcessFacts facts) {
  SignalVerdict by_word = signal_verdict(pid, own_pid);
  if (by_word != SignalVerdict::kMaySignal) return by_word;
  if (facts.callers_own) return SignalVerdict::kCaller;
  return facts.has_segment ? SignalVerdict::kMaySignal : SignalVerdict::kWithoutSegment;
}

// Whether the process signalled is still the one that was signalled, from
// its start time then and now (0: gone, or /proc cannot tell): a pid whose
// process ended, or that the kernel gave to a new process, never answers.
constexpr bool still_the_signalled(std::uint64_t started, std::uint64_t now) {
  return started != 0 && now == started;
}

// --- the answer ----------------------------------------------------------------

// The statuses with which the relay service says the SP is busy.
constexpr bool is_busy_status(std::int32_t status) { return status == 21 || status == 22; }

// What an attempt's ExchangeStatus makes the exchange do: take the reply,
// try again after the busy pause, or try again at once.
enum class AfterAnswer { kReply, kRetryAfterPause, kRetryAtOnce };

constexpr AfterAnswer after_answer(std::int32_t status) {
  if (status == 0) return AfterAnswer::kReply;
  return is_busy_status(status) ? AfterAnswer::kRetryAfterPause : AfterAnswer::kRetryAtOnce;
}

// Whether the exchange gives up, declaring a reset, after `failures`
// failed attempts.
constexpr bool exchange_gives_up(int failures) { return failures >= kMaxFailedAttempts; }

// --- a whole call, foreseen ------------------------------------------------------

// What one look at the segment shows a call. `signal` counts for the
// exchange and the heartbeat (whose beats are exchanges).
struct Snapshot {
  std::int32_t sp_count = 0;
  std::int32_t reset_in_progress = 0;
  long long node = -1;
  std::int32_t node_state = 0;  // when `node` is 0 to 15
  bool lock_free = true;        // no lock file, and one could be created
  SignalVerdict signal = SignalVerdict::kMaySignal;
};

// The waits a call may enter, in the order it meets them.
enum class Wait { kNone, kReadiness, kNodeState, kLock };

// Why a call waits or fails.
enum class Reason {
  kNone,
  kNoSp,
  kResetInProgress,
  kNoSuchNode,
  kNodeWithoutSp,
  kNodeNotReady,
  kLockTaken,
  kServiceNotAPid,
  kServiceIsCaller,
  kServiceWithoutSegment,
};

// The first wait the call enters with the words as they stand, the most it
// lasts, and what the call returns when nothing changes meanwhile: rc is
// RC_SUCCESS when the call gets through. A call that fails without a wait
// has Wait::kNone and its code. The handle's own words (Free, Pid) are left
// out: they are the caller's to know.
struct Foresight {
  Wait wait = Wait::kNone;
  int wait_seconds = 0;
  int rc = RC_SUCCESS;
  Reason reason = Reason::kNone;
  bool fails_at_once() const { return wait == Wait::kNone && rc != RC_SUCCESS; }
};

constexpr Reason reason_of(Readiness readiness) {
  return readiness == Readiness::kNoSp ? Reason::kNoSp : Reason::kResetInProgress;
}

constexpr Reason reason_of(NodeVerdict verdict) {
  switch (verdict) {
    case NodeVerdict::kNoSuchNode:
      return Reason::kNoSuchNode;
    case NodeVerdict::kWithoutSp:
      return Reason::kNodeWithoutSp;
    case NodeVerdict::kNotReady:
      return Reason::kNodeNotReady;
    default:
      return Reason::kNone;
  }
}

constexpr Reason reason_of(SignalVerdict verdict) {
  switch (verdict) {
    case SignalVerdict::kNotAPid:
      return Reason::kServiceNotAPid;
    case SignalVerdict::kCaller:
      return Reason::kServiceIsCaller;
    case SignalVerdict::kWithoutSegment:
      return Reason::kServiceWithoutSegment;
    default:
      return Reason::kNone;
  }
}

constexpr bool signals(Call call) { return call == Call::kExchange || call == Call::kHeartbeat; }

// The node step, as Foresight: nothing when the call goes on.
constexpr Foresight foresee_node(Call call, const Snapshot& s) {
  NodeVerdict verdict = node_verdict(s.node, s.node_state);
  NodeStep step = node_step(call, verdict);
  if (step.kind == NodeStep::kGoOn) return {};
  if (step.kind == NodeStep::kFail) return {Wait::kNone, 0, step.rc, reason_of(verdict)};
  return {Wait::kNodeState, node_wait_seconds(call), step.rc, reason_of(verdict)};
}

// The order of the steps: readiness, then the node and the lock (the open
// and the event wait look at the node before the lock, the exchange and
// the heartbeat under it), then, for an exchange, whom to signal. A beat
// that cannot signal fails, and with it the heartbeat.
constexpr Foresight foresee(Call call, const Snapshot& s) {
  Readiness ready = readiness(s.sp_count, s.reset_in_progress);
  if (ready != Readiness::kReady) {
    return {Wait::kReadiness, readiness_pauses(call) * static_cast<int>(kWaitPauseSeconds),
            frame_codes(call).not_ready, reason_of(ready)};
  }
  const bool node_first = call == Call::kOpen || call == Call::kEvents;
  if (node_first) {
    if (Foresight node = foresee_node(call, s); node.reason != Reason::kNone) return node;
  }
  if (!s.lock_free) {
    return {Wait::kLock, kLockWaitSeconds, frame_codes(call).lock_failed, Reason::kLockTaken};
  }
  if (!node_first) {
    if (Foresight node = foresee_node(call, s); node.reason != Reason::kNone) return node;
  }
  if (signals(call) && s.signal != SignalVerdict::kMaySignal) {
    return {Wait::kNone, 0, call == Call::kExchange ? RC_SYSTEM_ERROR : RC_HB_FAILED,
            reason_of(s.signal)};
  }
  return {};
}

}  // namespace splink::protocol

#endif
