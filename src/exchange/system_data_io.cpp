// The command exchange: one request through the exchange area, signalled to
// the relay service, answered under the lock.
#include <algorithm>
#include <cstring>

#include "exchange/message.h"
#include "region/access.h"
#include "region/diagnostics.h"

using namespace splink;

namespace {

using protocol::kBusyPauseSeconds;
using protocol::kCompletionPolls;
using protocol::kPollPauseMicroseconds;
constexpr int kReadinessRounds = protocol::kExchangeReadinessRounds;
constexpr size_t kClearedAreaBytes = 4096;
constexpr int kAnswered = -1;  // an attempt got an answer; not a return code

int wait_for_readiness(RegionSession& session) {
  int pauses = wait_until_ready(session.region(), kReadinessRounds, [](int rounds) {
    SPLINK_DEBUG_LOG("SystemDataIO: waiting for reset to complete (Timeout = %d)\n", rounds);
  });
  if (pauses >= 0) return RC_SUCCESS;
  session.end();
  platform::print_stdout("SystemDataIO: time out\n");
  return RC_TIMEOUT;
}

// Checks the handle under the lock and marks it current. RC_SUCCESS or the
// code to return.
int claim_handle(SharedRegion* region, int handle) {
  int32_t node = GetNodeFromHandle(region, handle);
  if (!is_valid_node(node)) {
    platform::log_critical("SPLINK: detected an invalid node, returning RC_INVALID_HANDLE.\n");
    return RC_INVALID_HANDLE;
  }
  protocol::NodeStep step =
      protocol::node_step(protocol::Call::kExchange,
                          protocol::node_verdict(node, load(node_block(region, node).State)));
  if (step.kind != protocol::NodeStep::kGoOn) return step.rc;
  if (ValidateCaller(region, handle, platform::current_pid()) != 0) {
    platform::log_critical("SPLINK: ValidateCaller() failed, returning RC_INVALID_HANDLE.\n");
    return RC_INVALID_HANDLE;
  }
  return RC_SUCCESS;
}

// Whom the exchange may signal is decided in protocol/decisions.h; /proc is
// asked only about a pid the word alone does not rule out. A thread's id
// names its process, which kill() reaches.
bool may_signal(int32_t pid, int segment_id) {
  using protocol::SignalVerdict;
  int own_pid = platform::current_pid();
  if (protocol::signal_verdict(pid, own_pid) != SignalVerdict::kMaySignal) return false;
  platform::ProcessView view = platform::probe_process(pid, SPLINK_SHM_KEY, segment_id);
  return protocol::signal_verdict(pid, own_pid, {view.callers_own, view.has_segment}) ==
         SignalVerdict::kMaySignal;
}

// The process an attempt may signal: ServicePid as read once, and the
// verdict of may_signal on that very value.
struct SignalTarget {
  int32_t pid;
  bool allowed;
};

// Runs without the lock: the check reads the other process's /proc/PID/maps,
// whose cost grows with that process's mappings, and every other caller
// would wait for it.
SignalTarget check_service(const RegionSession& session) {
  int32_t pid = load(session.region()->ServicePid);
  return {pid, may_signal(pid, session.segment_id())};
}

// How many values of ServicePid one attempt checks at most, so that a writer
// flipping the word cannot keep a caller releasing and retaking the lock.
constexpr int kServicePidChecks = 3;

// Takes the lock and confirms under it that ServicePid still holds the value
// `target` was checked for. A changed value is checked with the lock released
// and the lock taken again; all takes share the attempt's lock tries, so the
// lock wait stays within its budget. Past kServicePidChecks the target counts
// as refused. False when the lock could not be taken.
bool lock_for_target(RegionSession& session, SignalTarget* target) {
  int tries_left = protocol::kLockAttempts;
  if (!session.lock(&tries_left)) return false;
  for (int checks = 1; load(session.region()->ServicePid) != target->pid; ++checks) {
    if (checks >= kServicePidChecks) {
      target->allowed = false;
      return true;
    }
    session.unlock();
    *target = check_service(session);
    if (!session.lock(&tries_left)) return false;
  }
  return true;
}

// Lays the request into the exchange area and wakes the checked process.
// On success `*started` holds when the signalled process started, so that
// the reply poll can tell whether it is still there.
int send_request(const RegionSession& session, const unsigned char* buffer, SignalTarget target,
                 std::uint64_t* started) {
  SharedRegion* region = session.region();
  std::memset(region->ExchangeArea, 0, kClearedAreaBytes);
  int length = message_length(buffer);
  if (length + 1 > SPLINK_MAX_FRAME_LENGTH) return RC_INVALID_BUFFER;
  // An answer that came after its caller gave up would otherwise be taken
  // as the answer to this request.
  store(region->IoComplete, 0);
  store(region->FrameLength, length + 1);
  write_frame(region->ExchangeArea, buffer, length);
  if (!target.allowed) return RC_SYSTEM_ERROR;
  // A process that ended after it was checked (a relay service that stopped
  // meanwhile) can never answer: polling for it would hold the lock for the
  // whole reply budget and stall every caller.
  if (platform::signal_service(target.pid) != 0) return RC_SYSTEM_ERROR;
  *started = platform::process_start_time(target.pid);
  return RC_SUCCESS;
}

// Polls between two looks at whether the signalled process is still there:
// one look a second, a read of one small /proc file, against 50 polls.
constexpr int kPollsPerLivenessLook = 50;

// Whether the process signalled is still the one that was signalled: a pid
// whose process ended, or that the kernel has given to a new process, will
// never answer.
bool still_there(int32_t pid, std::uint64_t started) {
  return started != 0 && protocol::still_the_signalled(started, platform::process_start_time(pid));
}

// Polls IoComplete, every 20 ms up to the reply budget. A relay service that
// ended meanwhile (killed, crashed, restarted) never answers, and the lock
// held here stalls every other caller: the poll ends as soon as a look finds
// the signalled process gone, as if the budget had run out.
bool await_completion(SharedRegion* region, int32_t pid, std::uint64_t started) {
  for (int polls = 0; polls < kCompletionPolls; ++polls) {
    if (load(region->IoComplete) != 0) return true;
    if (polls > 0 && polls % kPollsPerLivenessLook == 0 && !still_there(pid, started)) return false;
    platform::pause_microseconds(kPollPauseMicroseconds);
  }
  return false;
}

// One attempt: readiness, the check of whom to signal, lock, checks,
// request, answer. Returns kAnswered with the outcome in *status and the
// lock still held, or a return code.
int run_attempt(RegionSession& session, int handle, const unsigned char* buffer, int32_t* status) {
  int rc = wait_for_readiness(session);
  if (rc != RC_SUCCESS) return rc;
  SignalTarget target = check_service(session);
  if (!lock_for_target(session, &target)) return RC_TIMEOUT;
  SharedRegion* region = session.region();
  rc = claim_handle(region, handle);
  std::uint64_t started = 0;
  if (rc == RC_SUCCESS) rc = send_request(session, buffer, target, &started);
  if (rc != RC_SUCCESS) return rc;
  if (!await_completion(region, target.pid, started)) return RC_TIMEOUT;
  store(region->IoComplete, 0);
  *status = load(record_of(region, handle).ExchangeStatus);
  return kAnswered;
}

unsigned random_pause_microseconds() {
  double r = platform::random_int();
  return 1 + static_cast<unsigned>(10.0 * r / 2147483648.0);
}

// Copies the reply, bounded by the handle's buffer size and by the exchange
// area, then ends the session.
int deliver_reply(RegionSession& session, int handle, unsigned char* buffer) {
  SharedRegion* region = session.region();
  int32_t length = load(region->FrameLength);
  int32_t capacity = bounded_buffer_size(record_of(region, handle));
  int32_t copied = 0;
  int rc = RC_SUCCESS;
  if (length < 0) {
    rc = RC_SYSTEM_ERROR;
  } else if (length > SPLINK_MAX_REPLY_LENGTH) {
    copied = std::min<int32_t>(SPLINK_MAX_REPLY_LENGTH, capacity);
    rc = RC_SYSTEM_ERROR;
  } else if (length > capacity) {
    copied = capacity;
    rc = RC_INVALID_BUFFER;
  } else {
    copied = length;
  }
  std::memcpy(buffer, region->ExchangeArea + 2, static_cast<size_t>(copied));
  store(region->CurrentNode, -1);
  store(region->CurrentExtra, -1);
  store(region->CurrentHandle, -1);
  session.end();
  platform::pause_microseconds(random_pause_microseconds());
  return rc;
}

}  // namespace

int SystemDataIO(int handle, unsigned char* buffer, int /*reserved*/) {
  if (!buffer) {
    SPLINK_DEBUG_PRINT(
        "SPLINK: Invalid buffer pointer received by caller, returning RC_INVALID_BUFFER.\n");
    return RC_INVALID_BUFFER;
  }
  if (!is_usable_handle(handle)) {
    SPLINK_DEBUG_PRINT("SPLINK: Invalid handle received, returning RC_INVALID_HANDLE.\n");
    return RC_INVALID_HANDLE;
  }
  RegionSession session;
  if (session.attach() != AttachStatus::attached) return RC_SYSTEM_ERROR;
  for (int failures = 0;;) {
    int32_t status = 0;
    int rc = run_attempt(session, handle, buffer, &status);
    if (rc != kAnswered) return rc;
    protocol::AfterAnswer next = protocol::after_answer(status);
    if (next == protocol::AfterAnswer::kReply) return deliver_reply(session, handle, buffer);
    ++failures;
    if (next == protocol::AfterAnswer::kRetryAfterPause) {
      session.unlock();
      platform::pause_seconds(kBusyPauseSeconds);
    }
    if (protocol::exchange_gives_up(failures)) {
      store(session.region()->ResetInProgress, 1);
      return RC_TIMEOUT;
    }
    session.unlock();
  }
}
