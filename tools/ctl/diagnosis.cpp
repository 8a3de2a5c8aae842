/*
 * Turns a look at the relay-service segment and the lock file into sentences for the operator, and
 * decides before a library call whether to refuse it, warn of its wait or let it go ahead. look()
 * gathers the findings, snapshot_of() reduces them to the input of the library's own decision
 * functions, and the reasons these give back are worded by problem() from one table. CallGuard
 * joins the parts: its constructor looks and predicts, refusal() gives the verdict before the
 * call, and start_progress() and stop_progress() bracket the call itself. Each look is a picture
 * of one moment, so a call may still meet a different state. The guards of one command share
 * ctx.told, which keeps a problem from being told in full twice.
 */
#include "diagnosis.h"

#include <splink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "probe.h"
#include "protocol/budgets.h"

namespace splinkctl {
namespace {

namespace budget = splink::protocol;
namespace decide = splink::protocol;

// How long the library waits in each of its waits, from its budgets.
constexpr double kReadinessS = budget::kReadinessWaitSeconds;
// SystemDataIO waits for readiness in rounds, so its limit is rounds times pause and differs from
// kReadinessS; the sentences show it as {exchange_readiness}.
constexpr double kExchangeReadinessS = budget::kExchangeReadinessRounds * budget::kWaitPauseSeconds;
constexpr double kEventsNodeS = decide::node_wait_seconds(decide::Call::kEvents);
constexpr double kLockS = budget::kLockWaitSeconds;
constexpr double kReplyPollS = budget::kReplyPollSeconds;

// The first progress line after 2 s, then one every 10 s.
constexpr double kFirstProgressS = 2;
constexpr double kProgressPeriodS = 10;

// The one sentence table. {1}, {2}, ... are the arguments given;
// {readiness}, {lock_wait} and {reply_poll} the library's waits, {lock} the
// lock file.
struct ProblemRow {
  // What problem() searches for. The first row that matches wins, so a key must be unique, while
  // several rows may share one id.
  const char* key;
  const char* text;
  const char* fix;
  const char* id = nullptr;  // the name scripts see, when it is not the key
};

// text and fix are filled from the same argument list, so a number means the same argument in
// both: the fix of lock_holders_unknown is nothing but its caller's third argument. A change to a
// row's numbers must be matched in every problem() call that uses its key.
constexpr ProblemRow kProblems[] = {
    {"no_segment", "no relay-service segment: the relay service is not running",
     "start the relay service"},
    {"segment_unusable", "the relay-service segment cannot be read: {1}",
     "run as a user that may read the segment (root)"},
    {"segment_not_filled",
     "the segment exists but no relay service has filled it (all zero, ServicePid {1} not "
     "alive): a client created it while no relay service ran; every call waits for a relay "
     "service, then fails",
     "start the relay service (it takes the segment over)"},
    {"service_not_set_up", "no relay service has set up the segment (ServicePid {1})",
     "start the relay service", "service_not_running"},
    {"service_gone", "the relay service is not running: ServicePid {1} is not a live process",
     "restart the relay service; until then the library signals nobody: every exchange fails "
     "with RC_SYSTEM_ERROR and every heartbeat with RC_HB_FAILED, at once while the region "
     "reads ready",
     "service_not_running"},
    {"service_not_attached",
     "ServicePid {1} is a live process without the segment attached: not the relay service (a "
     "reused pid?); the library does not signal it, so every exchange fails with "
     "RC_SYSTEM_ERROR",
     "restart the relay service"},
    {"service_not_verified",
     "whether ServicePid {1} has the segment attached cannot be read (its /proc/PID/maps): the "
     "library signals only a process it finds with the segment attached, so this user's "
     "exchanges fail with RC_SYSTEM_ERROR",
     "run as root (or as the relay service's user)"},
    {"service_is_caller",
     "ServicePid {1} names this very process: the library never signals its caller, so every "
     "exchange fails with RC_SYSTEM_ERROR",
     "restart the relay service"},
    {"no_sp",
     "SpCount is 0: the relay service has found no SP; every call waits {readiness} for one "
     "(SystemDataIO {exchange_readiness}), then fails",
     "check the relay service's log and the SP devices"},
    {"node_has_no_sp", "node {1} has no SP (State {2})",
     "use a node the relay service has found (splinkctl status lists them)"},
    {"node_not_ready", "node {1} is not ready (State {2})", "wait for the relay service"},
    {"no_such_node", "node {1} does not exist (nodes are 0 to 15)", "use a node from 0 to 15"},
    {"reset_in_progress",
     "a reset is in progress (ResetInProgress {1}): the relay service must clear it; every "
     "call waits {readiness} for it (SystemDataIO {exchange_readiness}), then fails",
     "wait for the relay service to finish; if it never clears, restart the relay service"},
    {"lock_directory_missing", "the lock directory {1} is missing: no call can take the lock",
     "mkdir -p {1} (the relay service creates it at start)"},
    {"lock_directory_not_writable",
     "the lock directory {1} is not writable for this user: its calls cannot take the lock",
     "run the clients as a user that can write {1} (root)"},
    {"lock_directory_unsafe",
     "the lock directory {1} {2}: a user other than root may create the lock file there and "
     "hold every call off, or remove it while a call holds it and let two calls in at once",
     "make it root's alone, as the tmpfiles entry does (d /run/lock/subsys 0755 root root): "
     "chown root:root {1}; chmod 0755 {1}; the directory above it must keep others from "
     "renaming it (the sticky bit, as /run/lock has)"},
    {"lock_filesystem_no_inodes",
     "the lock directory {1} is on a file system with no free inode: the lock file cannot be "
     "created, so every call waits {lock_wait} for the lock, then fails with its lock code",
     "free inodes on that file system (df -i {1})", "lock_filesystem_full"},
    {"lock_filesystem_no_space",
     "the lock directory {1} is on a file system with no free space, not even root's reserve: "
     "where creating the empty lock file needs a block (a directory that must grow, btrfs "
     "metadata), every call waits {lock_wait} for the lock, then fails with its lock code",
     "free space on that file system (df {1})", "lock_filesystem_full"},
    {"lock_present",
     "the lock file {lock} is present ({1} old: another call holds it, or it was left behind; "
     "splinkctl status tells, splinkctl recover removes a stale one)",
     "splinkctl status"},
    {"stale_lock",
     "lock file left behind: present {1}, held open by no process; every call waits "
     "{lock_wait} for it, then fails with its lock code",
     "splinkctl recover --stale-lock"},
    {"lock_holders_unknown", "lock file present {1}; {2}", "{3}"},
    {"lock_held_long", "lock held {1} by pid {2}: other callers give up after {lock_wait}",
     "see what pid {2} is doing (a relay service that stopped answering keeps an exchange "
     "polling for up to {reply_poll}); a held lock is never removed"},
    {"dead_handles",
     "{1} handle(s) ({2}) owned by processes that no longer exist (pids {3}): they stay taken "
     "for ever",
     "splinkctl recover --dead-handles"},
    {"no_free_handle", "no free handle: every open fails with RC_OPEN_FAILED", "{1}"},
};

// Whether `pid` is this process or one of its threads: its task directory
// lists exactly those.
bool is_own_task(std::int32_t pid) {
  struct stat info {};
  // The comparison with getpid() settles the common case without /proc; the stat also catches the
  // id of another thread of this process, which getpid() would not equal.
  return pid == getpid() || stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &info) == 0;
}

// The look the library takes before it signals ServicePid: is it another
// process, with this segment attached?
void look_at_service(Findings& f, int shm_id) {
  // Set before the early return, because signal_verdict() compares ServicePid with it even when
  // the service is dead.
  f.own_pid = getpid();
  if (f.service != Findings::Service::kAlive) return;
  f.service_is_caller = is_own_task(f.service_pid);
  if (f.service_is_caller) return;
  // Only the one pid is examined, not every process, and under a deadline, since this look
  // precedes each guarded call and each progress line.
  probe::PidScan scan = probe::segment_attachers_among(shm_id, {f.service_pid},
                                                       probe::Deadline::after(kStatusLookSeconds));
  bool found = !scan.pids.empty();
  // Three results are kept apart: attached, not attached, and unknown. A scan that found nothing
  // but did not complete proves nothing, so the field stays unset and service_problem() says "not
  // verified" instead of "not attached".
  if (found || scan.complete) f.service_attached = found;
}

// Copies what the later decisions need out of the snapshot. When the segment is missing or
// unusable it stops early, so the service, SP, reset and node fields keep their defaults and mean
// nothing; callers test f.segment first.
void read_segment(Findings& f, const probe::SegmentSnapshot& snapshot) {
  f.segment = snapshot.status;
  if (f.segment == Findings::Segment::kUnusable)
    f.segment_problem = probe::describe_failure(snapshot);
  // The region may be dereferenced only past this point.
  if (f.segment != Findings::Segment::kOk) return;
  const SharedRegion& region = *snapshot.region;
  f.service_pid = region.ServicePid;
  f.service = probe::pid_status(f.service_pid);
  f.sp_count = region.SpCount;
  f.reset_in_progress = region.ResetInProgress;
  // The node number comes from the user and indexes an array in the segment, so it is checked
  // first. For a number out of range node_state stays unset.
  if (decide::is_node(f.node)) f.node_state = region.Nodes[f.node].State;
  // Must come last: it reads the service_pid and service fields set above.
  look_at_service(f, snapshot.shm_id);
}

// The problems of the segment and the relay service; empty when it serves.
std::vector<Problem> service_problems(const Findings& f) {
  if (f.segment == Findings::Segment::kMissing) return {problem("no_segment")};
  if (f.segment == Findings::Segment::kUnusable) {
    return {problem("segment_unusable", {f.segment_problem})};
  }
  // Reached only with a readable segment; the pid fields are not filled otherwise. At most one
  // problem comes back, since the verdicts on a pid exclude each other.
  std::optional<Problem> service =
      service_problem(f.service_pid, f.service, f.service_attached, f.service_is_caller, f.own_pid);
  if (service) return {*service};
  return {};
}

std::vector<Problem> lock_problems(const Findings& f) {
  // The directory comes first: if the lock file cannot be created at all, its presence or absence
  // explains nothing.
  if (std::optional<Problem> directory = lock_directory_problem(f.lock)) return {*directory};
  // Whether a process holds the lock would take a walk of every process's
  // descriptors, too costly before every call (status and recover make it).
  if (f.lock.present) return {problem("lock_present", {seconds_text(f.lock.age_seconds)})};
  return {};
}

// Names the one condition that holds readiness up. Missing SPs go before a reset, so with SpCount
// 0 and a reset under way the sentence speaks of SPs.
std::string readiness_what(const Findings& f) {
  if (f.segment != Findings::Segment::kOk || f.sp_count == 0) {
    return "the relay service to report SPs (SpCount " + std::to_string(f.sp_count) + ")";
  }
  return "the reset in progress to end (ResetInProgress " + std::to_string(f.reset_in_progress) +
         ")";
}

// Translates by position, so kCalls must list its values in the order in which Call declares its
// own. A new call needs an entry here and in call_name().
decide::Call decision_call(Call call) {
  constexpr decide::Call kCalls[] = {decide::Call::kOpen, decide::Call::kExchange,
                                     decide::Call::kEvents, decide::Call::kHeartbeat,
                                     decide::Call::kClose};
  return kCalls[static_cast<int>(call)];
}

// The sentence for a reason of the decisions; nullopt for kNone.
std::optional<Problem> reason_problem(decide::Reason reason, const Findings& f) {
  using R = decide::Reason;
  const std::string node = std::to_string(f.node);
  // An unset state prints as 0. That happens for a node out of range, whose sentence,
  // no_such_node, does not show the state.
  const std::string state = std::to_string(f.node_state.value_or(0));
  switch (reason) {
    case R::kNone:
      return std::nullopt;
    case R::kNoSp:
      return problem("no_sp");
    case R::kResetInProgress:
      return problem("reset_in_progress", {std::to_string(f.reset_in_progress)});
    case R::kNoSuchNode:
      return problem("no_such_node", {node});
    case R::kNodeWithoutSp:
      return problem("node_has_no_sp", {node, state});
    case R::kNodeNotReady:
      return problem("node_not_ready", {node, state});
    case R::kLockTaken: {
      // lock_problems() may name the directory instead of the file, which is the better
      // explanation when the lock file cannot be created. The plain lock_present below serves when
      // it has nothing to report.
      std::vector<Problem> lock = lock_problems(f);
      if (!lock.empty()) return lock.front();
      return problem("lock_present", {seconds_text(f.lock.age_seconds)});
    }
    default:  // whom to signal: the relay service's problem
      return service_problem(f.service_pid, f.service, f.service_attached, f.service_is_caller,
                             f.own_pid);
  }
}

// Words the object of "waiting for". Any wait other than readiness or node state is taken as the
// wait for the lock, so a new kind of wait needs its own branch.
std::string wait_what(decide::Wait wait, const Findings& f) {
  if (wait == decide::Wait::kReadiness) return readiness_what(f);
  if (wait == decide::Wait::kNodeState)
    return "node " + std::to_string(f.node) + " to become ready";
  // With an unusable directory the caller is told that the file cannot be created, or the wait
  // would look like waiting for another process to let go.
  if (std::optional<Problem> directory = lock_directory_problem(f.lock)) {
    return "the lock file " SPLINK_LOCK_PATH ", which cannot be created (" + directory->id + ")";
  }
  return "the lock file " SPLINK_LOCK_PATH;
}

// What a call waits for, and the most it waits, when the pre-check foresaw
// no wait but the call takes long all the same.
Wait usual_wait(Call call) {
  const char* relay_and_node = "the relay service (readiness, node State, lock file)";
  if (call == Call::kOpen) return {relay_and_node, budget::kOpenSeconds};
  if (call == Call::kEvents) return {relay_and_node, budget::kFrameSeconds + kEventsNodeS};
  if (call == Call::kExchange) {
    // The two limits add up because the call may first wait its full time for the lock and only
    // then start to poll for the reply.
    return {"the reply (the library holds the lock until its poll ends)", kLockS + kReplyPollS};
  }
  // Heartbeat and close share this: neither waits for a node's state.
  return {"the relay service (readiness, lock file)", budget::kFrameSeconds};
}

}  // namespace

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Arguments count from 1 in the pattern and from 0 in the vector: "node {1} has no SP (State {2})"
// with {"3", "0"} gives "node 3 has no SP (State 0)". The closing brace is part of the search, so
// {1} does not match inside {10}. A number without an argument stays in the text as it is.
std::string fill(const char* pattern, const std::vector<std::string>& args) {
  std::string text = pattern;
  for (std::size_t i = 0; i < args.size(); ++i) {
    replace_all(text, "{" + std::to_string(i + 1) + "}", args[i]);
  }
  // The named waits are put in after the arguments, from the same constants the predictions use,
  // so a sentence and a forecast cannot disagree about a limit.
  replace_all(text, "{readiness}", seconds_text(kReadinessS));
  replace_all(text, "{exchange_readiness}", seconds_text(kExchangeReadinessS));
  replace_all(text, "{lock_wait}", seconds_text(kLockS));
  replace_all(text, "{reply_poll}", seconds_text(kReplyPollS));
  replace_all(text, "{lock}", SPLINK_LOCK_PATH);
  return text;
}

// Keeps what stands before the last slash: "/a/b/file" gives "/a/b", without a trailing slash.
std::string lock_directory() {
  std::string path = SPLINK_LOCK_PATH;
  return path.substr(0, path.rfind('/'));
}

// The segment and the lock file are read one after the other, not as one atomic picture, so either
// may change in between.
Findings look(int node) {
  Findings f;
  // Must be set before read_segment(), which uses it to pick the node's State.
  f.node = node;
  read_segment(f, probe::snapshot_segment());
  f.lock = probe::stat_lock();
  return f;
}

// A smaller look than look(): no check of the service and none of the lock. With no readable
// segment the result is returned as constructed, so callers must cope with unset values.
AfterCall look_after_call(int handle) {
  AfterCall after;
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  if (snapshot.status != probe::SegmentStatus::kOk) return after;
  after.reset_in_progress = snapshot.region->ResetInProgress;
  // Handles count from 1 and Records from 0, so handle 1 is Records[0]. The range check keeps 0,
  // used by callers without a handle, and failed opens out of the array.
  if (handle >= 1 && handle <= SPLINK_MAX_HANDLE) {
    after.exchange_status = snapshot.region->Records[handle - 1].ExchangeStatus;
  }
  return after;
}

// Builds a problem from the table. The id is the row's own id if it has one, else the key:
// "service_gone" and "service_not_set_up" both come out as "service_not_running", so scripts see
// one name for both.
Problem problem(const std::string& key, const std::vector<std::string>& args) {
  for (const ProblemRow& row : kProblems) {
    if (key == row.key)
      return {row.id ? row.id : row.key, fill(row.text, args), fill(row.fix, args)};
  }
  // An unknown key is not an error: it becomes its own id and text, with no fix, so a mistyped key
  // shows up in the output.
  return {key, key, ""};
}

// Only what keeps the lock file from being created, most basic cause first, and just one is
// returned. A file system without free space is not among them, since an empty file can often
// still be created there; lock_directory_warnings() covers it.
std::optional<Problem> lock_directory_problem(const probe::LockInfo& lock) {
  if (!lock.directory_exists) return problem("lock_directory_missing", {lock_directory()});
  if (!lock.directory_writable) return problem("lock_directory_not_writable", {lock_directory()});
  if (lock.no_free_inodes) return problem("lock_filesystem_no_inodes", {lock_directory()});
  return std::nullopt;
}

std::vector<Problem> lock_directory_warnings(const probe::LockInfo& lock) {
  std::vector<Problem> warnings;
  if (std::optional<Problem> unsafe = lock_directory_unsafe(lock)) warnings.push_back(*unsafe);
  // No free inodes is left out here because lock_directory_problem() tells it already, under the
  // same id.
  if (lock.directory_exists && lock.no_free_space && !lock.no_free_inodes) {
    warnings.push_back(problem("lock_filesystem_no_space", {lock_directory()}));
  }
  return warnings;
}

// An empty description means there is nothing to object to. A missing directory gives no warning
// either, as its absence is a problem of its own.
std::optional<Problem> lock_directory_unsafe(const probe::LockInfo& lock) {
  std::string why = probe::describe_distrust(lock.directory_trust);
  if (!lock.directory_exists || why.empty()) return std::nullopt;
  return problem("lock_directory_unsafe", {lock_directory(), why});
}

// Collects the problems side by side, unlike cannot_succeed(), which stops at the first. Of the
// lock it reports only a missing directory: neither a present lock file nor an unwritable
// directory is listed here.
std::vector<Problem> problems_of(const Findings& f) {
  std::vector<Problem> problems = service_problems(f);
  // Without a readable segment SpCount and ResetInProgress were not read; going on would report a
  // false no_sp.
  if (f.segment != Findings::Segment::kOk) return problems;
  if (f.sp_count == 0) problems.push_back(problem("no_sp"));
  if (f.reset_in_progress != 0) {
    problems.push_back(problem("reset_in_progress", {std::to_string(f.reset_in_progress)}));
  }
  if (!f.lock.directory_exists) {
    problems.push_back(problem("lock_directory_missing", {lock_directory()}));
  }
  return problems;
}

std::optional<Problem> hopeless(const Findings& f) {
  // front() relies on service_problems() returning a problem for each segment status other than
  // kOk. A new status must be handled there too, or this would read from an empty vector.
  if (f.segment != Findings::Segment::kOk) return service_problems(f).front();
  return std::nullopt;
}

// Optional findings must become plain values here, and the unknown ones take the cautious side: an
// attachment that could not be read counts as not attached, just as the library signals only a
// process it finds attached.
splink::protocol::Snapshot snapshot_of(const Findings& f) {
  decide::Snapshot s;
  s.sp_count = f.sp_count;
  s.reset_in_progress = f.reset_in_progress;
  s.node = f.node;
  s.node_state = f.node_state.value_or(0);
  // Anything lock_problems() reports makes the lock count as taken, a directory in which it cannot
  // be created included.
  s.lock_free = lock_problems(f).empty();
  s.signal = decide::signal_verdict(f.service_pid, f.own_pid,
                                    {f.service_is_caller, f.service_attached.value_or(false)});
  return s;
}

// Takes plain values instead of Findings, so a caller with a pid from elsewhere can use it too. A
// dead process never counts as attached, whatever `attached` says.
std::optional<Problem> service_problem(std::int32_t pid, probe::PidStatus status,
                                       std::optional<bool> attached, bool is_caller,
                                       std::int32_t own_pid) {
  const std::vector<std::string> args = {std::to_string(pid)};
  bool alive = status == probe::PidStatus::kAlive;
  decide::SignalVerdict verdict =
      decide::signal_verdict(pid, own_pid, {is_caller, alive && attached.value_or(false)});
  switch (verdict) {
    case decide::SignalVerdict::kMaySignal:
      return std::nullopt;
    case decide::SignalVerdict::kNotAPid:
      return problem("service_not_set_up", args);
    case decide::SignalVerdict::kCaller:
      return problem("service_is_caller", args);
    default:
      // Death is checked first, because a dead pid is also unattached and would otherwise get the
      // sentence for a live stranger.
      if (!alive) return problem("service_gone", args);
      // This tests whether `attached` holds a value, not whether that value is true: false gives
      // "service_not_attached", unset gives "service_not_verified".
      return problem(attached ? "service_not_attached" : "service_not_verified", args);
  }
}

// Returns the reason a call is not worth making, or nullopt when it may succeed, even after a
// wait. A wait alone is no reason to refuse here; --wait-limit deals with that in refusal().
std::optional<Problem> cannot_succeed(Call call, const Findings& f) {
  if (std::optional<Problem> segment = hopeless(f)) return segment;
  decide::Foresight foresight = decide::foresee(decision_call(call), snapshot_of(f));
  // The library does not fail at once in this case, but waiting for a node without an SP is
  // treated as hopeless when opening.
  bool empty_node = call == Call::kOpen && foresight.reason == decide::Reason::kNodeWithoutSp;
  if (!foresight.fails_at_once() && !empty_node) return std::nullopt;
  return reason_problem(foresight.reason, f);
}

Json problems_json(const std::vector<Problem>& problems) {
  // Started as an explicit array, so a list without problems is still written as an array.
  Json list = Json::array();
  for (const Problem& p : problems)
    list.push_back({{"problem", p.id}, {"text", p.text}, {"fix", p.fix}});
  return list;
}

// Picks the precision by size: 0.5 gives "0.5 s", 5 gives "5 s", 75 gives "75 s" and 150 gives "2
// min 30 s". Whole values below 10 lose the ".0".
std::string seconds_text(double seconds) {
  char text[32];
  if (seconds < 10 && std::floor(seconds) != seconds) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    // Rounded to whole seconds before it is split, so the seconds part stays within 0 to 59 and
    // cannot show "1 min 60 s".
    long whole = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  }
  return text;
}

// Rounds down, unlike seconds_text(), so an age is not overstated: 59.9 gives "59 s". It also
// stays in seconds however large.
std::string age_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", std::floor(seconds));
  return text;
}

std::string pid_list(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

// Gives the library's function name, by position like decision_call(): the order must follow the
// declaration of Call.
const char* call_name(Call call) {
  constexpr const char* kNames[] = {"OpenSPDriverNode", "SystemDataIO", "RegisterForEvents",
                                    "RegisterForReverseHB", "CloseSPDriver"};
  return kNames[static_cast<int>(call)];
}

// The waits follow one another, so their limits add up. No waits gives 0.
double Prediction::most_seconds() const {
  double total = 0;
  for (const Wait& wait : waits) total += wait.seconds;
  return total;
}

// The library's own foresight of the call (protocol/decisions.h), told in
// the CLI's sentences: the relay service's problem first, then the reason
// the call waits or fails.
Prediction predict(Call call, const Findings& f) {
  Prediction p;
  for (const Problem& problem : service_problems(f)) p.causes.push_back(problem.text);
  // A lock directory others control does not make a call wait, but
  // whatever the call meets with the lock may be their doing.
  for (const Problem& problem : lock_directory_warnings(f.lock)) p.causes.push_back(problem.text);
  if (f.segment != Findings::Segment::kOk) {
    // The library would create the segment and wait for a relay service.
    p.waits.push_back(
        {readiness_what(f), static_cast<double>(decide::readiness_pauses(decision_call(call)) *
                                                budget::kWaitPauseSeconds)});
    // With no segment to judge there is no foresight to ask; the return code is the one the call
    // gives when readiness does not come in time.
    p.rc = decide::frame_codes(decision_call(call)).not_ready;
    return p;
  }
  decide::Foresight foresight = decide::foresee(decision_call(call), snapshot_of(f));
  p.rc = foresight.rc;
  std::optional<Problem> why = reason_problem(foresight.reason, f);
  // The reason may be the very service problem already listed above, as both come from
  // service_problem(). Comparing the filled-in texts keeps it from appearing twice.
  if (why && std::ranges::find(p.causes, why->text) == p.causes.end()) {
    p.causes.push_back(why->text);
  }
  if (foresight.wait != decide::Wait::kNone) {
    p.waits.push_back({wait_what(foresight.wait, f), static_cast<double>(foresight.wait_seconds)});
  }
  return p;
}

// Expects at least one wait, since the text ends in "for" and what follows. With waits of 5 s and
// 10 s it says "up to 15 s" and names each share.
std::string prediction_text(Call call, const Prediction& prediction) {
  std::string text = std::string(call_name(call)) + " will wait up to " +
                     seconds_text(prediction.most_seconds()) + ": for ";
  for (size_t i = 0; i < prediction.waits.size(); ++i) {
    if (i > 0) text += ", then for ";
    text += prediction.waits[i].what;
    // Each wait's share is worth naming only when there are several.
    if (prediction.waits.size() > 1) text += " (" + seconds_text(prediction.waits[i].seconds) + ")";
  }
  return text;
}

std::string progress_line(Call call, const Prediction& predicted, double elapsed_s) {
  Prediction prediction = predicted;
  if (!prediction.will_wait()) prediction.waits.push_back(usual_wait(call));
  std::string text = std::string(call_name(call)) + ": waiting";
  double start = 0;
  for (const Wait& wait : prediction.waits) {
    // Finds the wait that the elapsed time falls into: with waits of 5 s and 10 s, 7 s lies in the
    // second, which spans 5 to 15. Past the last one no object is named, only the time so far.
    if (elapsed_s < start + wait.seconds) {
      text += " for " + wait.what;
      break;
    }
    start += wait.seconds;
  }
  return text + "; " + seconds_text(std::floor(elapsed_s)) + " so far, at most " +
         seconds_text(prediction.most_seconds());
}

// Empty unless the outcome shows that this very exchange led to the reset: it timed out,
// ResetInProgress went from zero to nonzero across it, and the last status is neither unset, 0 nor
// -1. A reset already there before the call is not blamed on it.
std::string explain_exchange(const ExchangeOutcome& outcome) {
  // The library sets ResetInProgress only after its last failed attempt; a
  // nonzero ExchangeStatus says the relay service answered each time.
  bool declared_here = outcome.reset_before == 0 && outcome.reset_after != 0;
  if (outcome.rc != RC_TIMEOUT || !declared_here || !outcome.last_status ||
      *outcome.last_status == 0 || *outcome.last_status == -1) {
    return {};
  }
  return "the SP refused " + std::to_string(budget::kMaxFailedAttempts) + " times (last status " +
         std::to_string(*outcome.last_status) +
         "); the library declared a reset; the relay service must clear it";
}

// Used while the call still runs, so it says what the library does next. An unset status, 0 and -1
// give no note; 21 and 22 are told as busy, with the pause, and every other value as a failure
// that is tried again.
std::string attempt_note(std::optional<std::int32_t> exchange_status) {
  if (!exchange_status || *exchange_status == 0 || *exchange_status == -1) return {};
  std::string text = "the SP's last answer was status " + std::to_string(*exchange_status);
  std::string attempts = " (" + std::to_string(budget::kMaxFailedAttempts) + " attempts in all)";
  if (*exchange_status == 21 || *exchange_status == 22) {
    return text + ": busy, the library pauses " + seconds_text(budget::kBusyPauseSeconds) +
           " and tries again" + attempts;
  }
  return text + ": a failure, the library tries again" + attempts;
}

// Empty means success, so a caller can test the text itself. The status prints as two hex digits:
// 5 gives "0x05".
std::string reply_status_failure(std::uint8_t status) {
  if (status == 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "the SP answered with Status 0x%02x", status);
  return text;
}

namespace {

// A problem is told once per command, whichever of its calls meets it first.
void tell_once(Context& ctx, const std::string& text) {
  // insert() reports whether the text was new. The whole sentence is the key, so the same problem
  // with another node or age counts as new.
  if (ctx.told.insert(text).second) ctx.out.notice(text);
}

// A problem an earlier call of the command told already is named by its id.
sptools::ExitStatus refuse(Context& ctx, Call call, const Problem& cannot) {
  // Shares ctx.told with the notices, so a cause an earlier guard gave as a notice is shortened
  // here too. The structured fields carry the id either way.
  bool new_problem = ctx.told.insert(cannot.text).second;
  std::string what = new_problem ? cannot.text : "the problem above (" + cannot.id + ")";
  ctx.out.error("not started: " + std::string(call_name(call)) + " cannot succeed: " + what +
                    " (--wait-anyway makes the call all the same)",
                {{"error", cannot.id}, {"call", call_name(call)}});
  return sptools::kExitServiceUnavailable;
}

}  // namespace

// Looks once and keeps the findings for the guard's lifetime. It only tells and stores: the caller
// must still ask refusal() before making the call.
CallGuard::CallGuard(Context& ctx, Call call, int node, int handle)
    : ctx_(ctx), call_(call), handle_(handle), findings_(look(node)) {
  // A close is not judged hopeless, so it is not refused on that ground; its waits are still
  // predicted.
  if (call != Call::kClose) cannot_ = cannot_succeed(call, findings_);
  // Leaves the prediction empty and tells no causes, so refusal() can give the reason in full
  // instead of pointing to "the problem above".
  if (cannot_ && !ctx.wait_anyway) return;  // refusal() says why
  prediction_ = predict(call, findings_);
  // The causes also when the call will fail at once without waiting: the
  // return code alone would not say why.
  for (const std::string& cause : prediction_.causes) tell_once(ctx_, cause);
  if (prediction_.will_wait()) ctx_.out.notice(prediction_text(call_, prediction_));
}

// Judges a later call before the open it depends on, so a command whose second step cannot work
// does not open a handle first. Nullopt means go on; `then` still needs its own guard.
std::optional<sptools::ExitStatus> CallGuard::refuse_ahead(Context& ctx, int node, Call then) {
  if (ctx.wait_anyway) return std::nullopt;
  Findings f = look(node);
  if (std::optional<Problem> cannot = cannot_succeed(Call::kOpen, f)) {
    return refuse(ctx, Call::kOpen, *cannot);
  }
  // An open that waits may find the words changed when it ends: its own
  // guard tells the wait, and `then` is judged after it.
  if (!predict(Call::kOpen, f).waits.empty()) return std::nullopt;
  // Uses the same findings as the open, which holds only because the open is not expected to wait.
  std::optional<Problem> cannot = cannot_succeed(then, f);
  if (!cannot) return std::nullopt;
  return refuse(ctx, then, *cannot);
}

std::optional<sptools::ExitStatus> CallGuard::refusal() const {
  // --wait-anyway lifts only this refusal; the wait limit below still applies when both are given.
  if (cannot_ && !ctx_.wait_anyway) return refuse(ctx_, call_, *cannot_);
  double most = prediction_.most_seconds();
  // A wait equal to the limit is allowed. Without a predicted wait the limit is not applied, even
  // if the call later turns out slow.
  if (!ctx_.wait_limit || !prediction_.will_wait() || most <= *ctx_.wait_limit) return std::nullopt;
  ctx_.out.error("not started: " + std::string(call_name(call_)) + " would wait up to " +
                     seconds_text(most) + ", longer than --wait-limit " +
                     seconds_text(*ctx_.wait_limit),
                 {{"error", "wait_limit"},
                  {"call", call_name(call_)},
                  {"wait_seconds", most},
                  {"wait_limit_seconds", *ctx_.wait_limit}});
  return sptools::kExitWaitLimit;
}

// The thread captures `this` and reads the guard's findings and prediction, so the guard must
// neither move nor go away while it runs. In quiet mode no thread starts, and stop_progress()
// copes with that.
void CallGuard::start_progress() {
  if (!ctx_.out.quiet())
    progress_ = std::jthread([this](std::stop_token stop) { report_progress(stop); });
}

// Waits for the thread to end, so no progress line can appear after it returns. With no thread
// running it does nothing, so it may be called more than once.
void CallGuard::stop_progress() {
  progress_.request_stop();
  if (progress_.joinable()) progress_.join();
}

// Each line looks at the relay service again: a service that dies
// mid-exchange leaves the library polling for the reply to the end.
void CallGuard::report_progress(std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  for (double due = kFirstProgressS;; due += kProgressPeriodS) {
    // Due times count from the start, not from the previous line, so the time the looks take does
    // not add up. The cast turns fractional seconds into the clock's own ticks.
    auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(due));
    // A true result ends the thread: this is how a stop request cuts the sleep short.
    if (sleep_until(stop, at)) return;
    std::vector<Problem> now = service_problems(look(findings_.node));
    // A problem with the service goes before the SP's last answer, since without the service no
    // further answer will come. The record is read only when the guard has a handle.
    std::string problem = !now.empty()   ? now.front().text
                          : handle_ != 0 ? attempt_note(look_after_call(handle_).exchange_status)
                                         : std::string();
    // Passes the planned time, not the measured one, so the lines read 2 s, 12 s, 22 s even if a
    // look ran slow.
    std::string line = progress_line(call_, prediction_, due);
    ctx_.out.notice(problem.empty() ? line : line + " (" + problem + ")");
  }
}

}  // namespace splinkctl
