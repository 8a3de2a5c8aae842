// What splinkctl tells from outside the library, in one place: findings (a
// read-only look at the segment and the lock file, probe.h) are handed to
// the library's own decisions (protocol/decisions.h), whose reasons lead to
// problems (one sentence table for status, nodes and the pre-checks), to the
// waits a call will sit in and to progress lines while it does. A call the
// library would refuse at once is not made at all.
#ifndef SPLINKCTL_DIAGNOSIS_H
#define SPLINKCTL_DIAGNOSIS_H

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_codes.h"
#include "context.h"
#include "format.h"
#include "probe.h"
#include "protocol/decisions.h"

namespace splinkctl {

// What a look at the segment and the lock file found. Every segment word is
// outside input: it is only compared and printed here.
struct Findings {
  using Segment = probe::SegmentStatus;
  using Service = probe::PidStatus;
  Segment segment = Segment::kMissing;
  std::string segment_problem;  // for kUnusable
  Service service = Service::kNotAPid;
  std::int32_t service_pid = 0;
  // Whom the library would signal: whether ServicePid's process has the
  // segment attached (nullopt: its mappings could not be read, which the
  // library takes as not attached), and whether it is this very process
  // or one of its threads. Looked at for a live pid only.
  std::optional<bool> service_attached;
  bool service_is_caller = false;
  std::int32_t own_pid = 0;
  std::int32_t sp_count = 0;
  std::int32_t reset_in_progress = 0;
  std::optional<std::int32_t> node_state;  // the node asked about, when it is 0..15
  int node = -1;
  probe::LockInfo lock;  // stat only: its holders are not looked for
};

// Read-only, without the lock and without creating the segment. `node` is
// -1 when no node is asked about.
Findings look(int node);

// The words a failed exchange leaves: ResetInProgress and the handle's
// ExchangeStatus (when the handle is 1 to 255).
struct AfterCall {
  std::optional<std::int32_t> reset_in_progress;
  std::optional<std::int32_t> exchange_status;
};
AfterCall look_after_call(int handle);

struct Problem {
  std::string id;    // stable name for scripts: "stale_lock", "dead_handles", ...
  std::string text;  // what is wrong
  std::string fix;   // what to do about it
};

// The row `key` of the sentence table, with {1}, {2}, ... replaced by `args`.
Problem problem(const std::string& key, const std::vector<std::string>& args = {});

// `pattern` with {1}, {2}, ... replaced by `args` (each as often as it
// stands), and {readiness}, {lock_wait}, {reply_poll} and {lock} by the
// library's waits and the lock file.
std::string fill(const char* pattern, const std::vector<std::string>& args);

// What keeps calls from working: the segment, the relay service, SpCount, a
// reset, the lock directory. A lock held by a live process is an exchange
// in progress, not a problem.
std::vector<Problem> problems_of(const Findings& findings);

// No segment, or one that cannot be read: every call is hopeless (the
// library would create an empty segment and wait for a relay service).
std::optional<Problem> hopeless(const Findings& findings);

// What the library's decisions take from the findings.
splink::protocol::Snapshot snapshot_of(const Findings& findings);

// The relay service's problem, when the library would not signal
// ServicePid: the same verdict (protocol/decisions.h) for the pre-check and
// for status. `attached` is nullopt when its mappings could not be read.
std::optional<Problem> service_problem(std::int32_t pid, probe::PidStatus status,
                                       std::optional<bool> attached, bool is_caller = false,
                                       std::int32_t own_pid = 0);

// [{problem, text, fix}, ...]: the same in every output.
Json problems_json(const std::vector<Problem>& problems);

// "3 s", "1.5 s", "2 min 14 s".
std::string seconds_text(double seconds);
// "12 s": whole seconds, for ages.
std::string age_text(double seconds);
// "3, 17, 200".
std::string pid_list(const std::vector<int>& pids);
// The directory the library creates the lock file in.
std::string lock_directory();
// The lock directory's problem, when it is missing, not writable or on a
// file system without a free inode: no call can take the lock then.
std::optional<Problem> lock_directory_problem(const probe::LockInfo& lock);
// What may stop the lock from working that a call does not wait for: a lock
// directory that is not root's alone (lock_directory_unsafe), a file system
// without free space.
std::vector<Problem> lock_directory_warnings(const probe::LockInfo& lock);
std::optional<Problem> lock_directory_unsafe(const probe::LockInfo& lock);

// The library calls the CLI makes that wait.
enum class Call { kOpen, kExchange, kEvents, kHeartbeat, kClose };
const char* call_name(Call call);

// What `call` cannot get past on the findings, as the library decides it:
// no usable segment, a call the library fails at once (a node without an
// SP or not ready where it does not wait, a ServicePid it will not signal),
// and an open on a node without an SP, whose wait ends in RC_OPEN_FAILED
// unless the relay service finds one there. Waits are not refusals.
std::optional<Problem> cannot_succeed(Call call, const Findings& findings);

struct Wait {
  std::string what;  // "the relay service to report SPs (SpCount 0)"
  double seconds = 0;
};

struct Prediction {
  std::vector<Wait> waits;          // in the order the call meets them
  std::vector<std::string> causes;  // the likely causes, in plain words
  int rc = RC_SUCCESS;              // what the call returns if nothing changes
  double most_seconds() const;
  bool will_wait() const { return !waits.empty(); }
};

Prediction predict(Call call, const Findings& findings);
// "OpenSPDriverNode will wait up to N s: for the relay service to ...", for
// a prediction with waits.
std::string prediction_text(Call call, const Prediction& prediction);
// "OpenSPDriverNode: waiting for ...; 12 s so far, at most N s". Without a
// foreseen wait, the most the call takes when what it waits for stops
// answering (one reply poll for the exchange).
std::string progress_line(Call call, const Prediction& prediction, double elapsed_s);

struct ExchangeOutcome {
  int rc = 0;
  std::int32_t reset_before = 0;            // ResetInProgress before the call
  std::int32_t reset_after = 0;             // and after it
  std::optional<std::int32_t> last_status;  // the handle's ExchangeStatus after the call
};
// "the SP refused 5 times (last status N); ..." when the library declared a
// reset after the SP's refusals; empty otherwise. The library reports it as
// RC_TIMEOUT, like a relay service that never answers, although the cause
// and the cure differ.
std::string explain_exchange(const ExchangeOutcome& outcome);
// While an exchange takes long: the failure the library is retrying, from
// the handle's ExchangeStatus; empty for 0, -1 (nothing yet) and no value.
std::string attempt_note(std::optional<std::int32_t> exchange_status);
// "the SP answered with Status 0x05"; empty for Status 0.
std::string reply_status_failure(std::uint8_t status);

// The pre-check of one call: says what is wrong and how long the call will
// wait (notices, left out by -q), refuses a hopeless call (exit 5, unless
// --wait-anyway) and one beyond --wait-limit (exit 8), and prints progress
// lines from its own thread while the call runs.
class CallGuard {
 public:
  CallGuard(Context& ctx, Call call, int node, int handle = 0);
  // The refusals alone, before a command opens `node` to make `then` on it
  // (the exchange of send): nothing is opened for a call that cannot
  // succeed. `then` is judged only when the open would not wait.
  static std::optional<sptools::ExitStatus> refuse_ahead(Context& ctx, int node, Call then);
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  std::optional<sptools::ExitStatus> refusal() const;
  void start_progress();
  void stop_progress();
  const Findings& findings() const { return findings_; }

 private:
  void report_progress(std::stop_token stop);

  Context& ctx_;
  Call call_;
  int handle_;
  Findings findings_;
  std::optional<Problem> cannot_;  // what makes the call hopeless
  Prediction prediction_;
  std::jthread progress_;  // last: stopped and joined first
};

}  // namespace splinkctl

#endif
