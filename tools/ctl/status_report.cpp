// `status`: a read-only snapshot for an operator. It must work exactly when
// the lock is stuck or the relay service is gone, so it never takes the
// lock, never writes, and never creates the segment. It looks only where it
// must: the pids the segment names for attachers, and every process's
// descriptors only for a lock file old enough to be stale, within a time box.
#include "status_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "common/exit_codes.h"
#include "common/service_timeouts.h"
#include "protocol/budgets.h"

namespace splinkctl {
namespace {

// Whom the library would signal is judged as the pre-check judges it, so
// that status lists a problem whenever an exchange would be refused.
std::vector<Problem> service_problems(const StatusReport& r) {
  std::vector<Problem> problems;
  // The stored fields are turned back into a status, so the process is not probed a second time.
  // The pid test comes first: alive is false for pid 0 as well, and without it "no service named"
  // would read as "service gone".
  probe::PidStatus status = r.service.pid <= 0 ? probe::PidStatus::kNotAPid
                            : r.service.alive  ? probe::PidStatus::kAlive
                                               : probe::PidStatus::kGone;
  // The optional is handed on unopened, so that "could not tell" stays apart from "not attached".
  if (std::optional<Problem> service = service_problem(r.service.pid, status, r.service.attached))
    problems.push_back(*service);
  // Judged whatever the service's state, so one report can list a lost service, no SP and a reset
  // together.
  if (r.sp_count == 0) problems.push_back(problem("no_sp"));
  if (r.reset_in_progress) {
    problems.push_back(problem("reset_in_progress", {std::to_string(r.reset_word)}));
  }
  return problems;
}

std::vector<Problem> handle_problems(const StatusReport& r) {
  std::vector<Problem> problems;
  // Filled in step, so the n-th handle and the n-th pid in the problem's text belong together.
  std::vector<int> dead_handles, dead_pids;
  for (const HandleView& h : r.handles) {
    // A taken slot whose record has pid 0 or less names no process that could have died, so it is
    // still listed as taken but not as dead.
    if (h.pid > 0 && !h.pid_alive) {
      dead_handles.push_back(h.handle);
      dead_pids.push_back(h.pid);
    }
  }
  if (!dead_handles.empty()) {
    problems.push_back(problem("dead_handles", {std::to_string(dead_handles.size()),
                                                pid_list(dead_handles), pid_list(dead_pids)}));
  }
  // The fix depends on the loop above: with dead handles, recovery can free some; when every named
  // process lives, only closing handles can.
  if (r.free_handles == 0) {
    problems.push_back(
        problem("no_free_handle", {dead_handles.empty() ? "close handles that are not needed"
                                                        : "splinkctl recover --dead-handles"}));
  }
  return problems;
}

Json handle_json(const HandleView& h) {
  return {{"handle", h.handle},
          {"pid", h.pid},
          {"pid_alive", h.pid_alive},
          {"node", h.node},
          {"buffer_size", h.buffer_size},
          {"heartbeat_active", h.heartbeat_active},
          {"events_registered", h.events_registered},
          {"event_waiting", h.event_waiting},
          {"withdrawal_pending", h.withdrawal_pending}};
}

// A value that may be unknown: null then, not a guess.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string lock_line(const probe::LockInfo& lock) {
  // Built first because both the absent and the present form end with it. A missing directory
  // reads "missing, not writable".
  std::string dir = std::string(lock.directory_exists ? "" : "missing, ") +
                    (lock.directory_writable ? "writable" : "not writable");
  if (!lock.present) return "absent (directory " + dir + ")";
  // This default survives only when the look was made, gave an answer and found nobody. The tests
  // below run from the surest knowledge to the least: pids that were found are told even if the
  // look did not finish.
  std::string held = "held by no process";
  if (!lock.holders_found.empty()) {
    held = "held by pid " + pid_list(lock.holders_found);
  } else if (!lock.holders_looked) {
    held = "holders not looked for (not older than " + age_text(probe::kStaleAfterSeconds) + ")";
  } else if (!lock.holders()) {
    held =
        lock.holders_timed_out ? "holders unknown (the look ran out of time)" : "holders unknown";
  }
  if (!lock.foreign_readers.empty()) {
    held += "; open read-only by pid " + pid_list(lock.foreign_readers) +
            " under another uid (readers, not holders)";
  }
  return "present " + age_text(lock.age_seconds) + ", " + held + " (directory " + dir + ")";
}

std::string service_line(const StatusReport& r) {
  std::string state = r.service.pid <= 0 ? "none" : r.service.alive ? "alive" : "gone";
  // An unknown attachment adds no words, so "pid 412 alive" without a remark means it could not be
  // told, while "NOT attached" is a finding.
  if (r.service.attached) state += *r.service.attached ? ", segment attached" : ", NOT attached";
  return "pid " + std::to_string(r.service.pid) + " " + state + "; SpCount " +
         std::to_string(r.sp_count) + "; reset in progress: " +
         (r.reset_in_progress ? "yes (ResetInProgress " + std::to_string(r.reset_word) + ")"
                              : "no");
}

std::string nodes_line(const StatusReport& r) {
  if (r.nodes.empty()) return "none with a nonzero State";
  std::string text;
  for (const NodeView& n : r.nodes) {
    // The empty text marks the first entry, which gets no leading blank: "[0: State 2, write 17]
    // [3: State 1, write 4]".
    text += std::string(text.empty() ? "" : " ") + "[" + std::to_string(n.node) + ": State " +
            std::to_string(n.state) + ", write " + std::to_string(n.write_index) + "]";
  }
  return text;
}

std::string handles_table(const StatusReport& r) {
  // Tested before the counts: the report of an unfilled segment is cut short with no handles and
  // free_handles at 0, which would print as "0 taken, 0 free".
  if (r.unfilled) return "handles   none listed: the segment was never filled\n";
  std::string text = "handles   " + std::to_string(r.handles.size()) + " taken, " +
                     std::to_string(r.free_handles) + " free\n";
  if (r.handles.empty()) return text;
  text += "  handle      pid alive node  buffer hb ev wait withdrawn\n";
  for (const HandleView& h : r.handles) {
    // Even with every number at its widest (11 characters for a 32-bit value) a row takes 71
    // characters, so it is not cut and keeps its newline. Wide values only push the columns out of
    // line. Count again when a column is added.
    char row[128];
    std::snprintf(row, sizeof row, "  %6d %8d %-5s %4d %7d %-2s %-2s %-4s %s\n", h.handle, h.pid,
                  h.pid_alive ? "yes" : "NO", h.node, h.buffer_size,
                  h.heartbeat_active ? "on" : "-", h.events_registered ? "on" : "-",
                  h.event_waiting ? "yes" : "-", h.withdrawal_pending ? "yes" : "-");
    text += row;
  }
  return text;
}

HandleView handle_view(int h, const CallerRecord& c, const PidCheck& pid_check) {
  const std::int32_t pid = c.Pid;
  // The values fill HandleView's members in the order they are declared. Most of them are bools or
  // integers, so a member moved in the struct without the same move here would still compile and
  // show the wrong column.
  return {h,
          pid,
          pid_check(pid) == probe::PidStatus::kAlive,
          c.Node,
          c.BufferSize,
          c.HeartbeatActive != 0,
          c.EventsRegistered != 0,
          c.EventWaiting != 0,
          c.EventCancel != 0};
}

// Free 0 means taken, so an all-zero segment would otherwise be reported as having every handle
// taken by pid 0. Each test below looks for one sign that somebody has written to it; a single
// sign is enough to treat it as filled.
bool region_unfilled(const SharedRegion& region, const PidCheck& pid_check) {
  if (region.SpCount != 0 || pid_check(region.ServicePid) == probe::PidStatus::kAlive) return false;
  // Starts at slot 0, unlike the loops that list handles from 1: here any nonzero word counts,
  // whether or not it belongs to a handle.
  for (int h = 0; h <= SPLINK_MAX_HANDLE; ++h) {
    if (region.Slots[h].Free != 0) return false;
  }
  // A working segment with every handle taken has no Free word set either; the pids or nodes in
  // its records tell it from an empty one.
  return std::all_of(std::begin(region.Records), std::end(region.Records),
                     [](const CallerRecord& r) { return r.Pid == 0 && r.Node == 0; });
}

// Only the processes that run as the lock's owner are walked, so a look
// that ran out of time was spent on theirs; recover's look is longer.
Problem holders_unknown(const probe::LockInfo& lock, const std::string& age) {
  // Reached only when staleness could not be decided. Either the look ran out of time, or the
  // descriptors could not be read, and the two need different fixes: root rights help only with
  // the second.
  if (!lock.holders_timed_out) {
    return problem("lock_holders_unknown",
                   {age, "which processes hold it cannot be read (other users' /proc/PID/fd)",
                    "run splinkctl status as root"});
  }
  const std::string owner = "uid " + std::to_string(lock.owner_uid);
  return problem(
      "lock_holders_unknown",
      {age,
       "the look for its holders did not end within " + seconds_text(kStatusLookSeconds) +
           ": the processes of its owner (" + owner +
           ") have more descriptors than can be read in that time",
       "splinkctl recover looks for up to " + seconds_text(sptools::service::kRecoverWalkSeconds) +
           " and removes the lock only when no holder is found; if it too runs out of time, "
           "find the " +
           owner + " processes with the most threads or descriptors"});
}

}  // namespace

std::vector<Problem> lock_problems(const probe::LockInfo& lock) {
  std::vector<Problem> problems;
  // The directory is judged even when no lock file exists; everything after the test for presence
  // needs the file's age.
  if (std::optional<Problem> directory = lock_directory_problem(lock))
    problems.push_back(*directory);
  for (Problem& warning : lock_directory_warnings(lock)) problems.push_back(std::move(warning));
  if (!lock.present) return problems;
  const std::string age = age_text(lock.age_seconds);
  // Three answers: stale, not stale, or unknown. An empty optional is not equal to true, and
  // !stale asks whether there is no answer, not whether the answer is false. The last branch
  // therefore sees only locks known not to be stale, and a held lock becomes a problem there only
  // once it is older than the library's wait.
  std::optional<bool> stale = probe::lock_is_stale(lock);
  if (stale == true) {
    problems.push_back(problem("stale_lock", {age}));
  } else if (!stale) {
    problems.push_back(holders_unknown(lock, age));
  } else if (!lock.holders_found.empty() && lock.age_seconds > splink::protocol::kLockWaitSeconds) {
    // Held longer than the library waits for it: every other caller fails.
    problems.push_back(problem("lock_held_long", {age, pid_list(lock.holders_found)}));
  }
  return problems;
}

std::vector<int> named_pids(const SharedRegion& region) {
  std::vector<int> pids;
  std::int32_t service = probe::load(region.ServicePid);
  if (service > 0) pids.push_back(service);
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    // The record of a free slot is skipped whatever pid it still holds.
    if (probe::load(region.Slots[h].Free) != 0) continue;
    // Handles count from 1 and records from 0, so handle 1 has Records[0]. A process with several
    // handles is added once for each.
    std::int32_t pid = probe::load(region.Records[h - 1].Pid);
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

int status_exit_code(const std::vector<Problem>& problems) {
  // The whole list is searched, because lock problems come first: a stale lock followed by a
  // service that is not running must still give the service's code. The ids are matched by
  // spelling, so one renamed elsewhere but not here would drop from 5 to 12.
  for (const Problem& p : problems) {
    for (const char* id :
         {"no_segment", "segment_unusable", "segment_not_filled", "service_not_running",
          "service_not_attached", "service_not_verified", "service_is_caller"}) {
      if (p.id == id) return sptools::kExitServiceUnavailable;
    }
  }
  return problems.empty() ? sptools::kExitOk : sptools::kExitProblemsFound;
}

StatusReport make_status_report(const SharedRegion& region, const probe::LockInfo& lock,
                                const PidCheck& pid_check, const probe::PidScan& attachers) {
  StatusReport r;
  r.service.pid = region.ServicePid;
  r.lock = lock;
  // A stuck lock stops every client at once: it leads.
  r.problems = lock_problems(lock);
  // Ends before nodes and handles are read. The defaults left in the report fit: this test has
  // already found SpCount 0 and no live service.
  if (region_unfilled(region, pid_check)) {
    r.unfilled = true;
    r.problems.push_back(problem("segment_not_filled", {std::to_string(r.service.pid)}));
    return r;
  }
  r.service.alive = pid_check(r.service.pid) == probe::PidStatus::kAlive;
  if (r.service.pid > 0) {
    bool found = std::find(attachers.pids.begin(), attachers.pids.end(), r.service.pid) !=
                 attachers.pids.end();
    // Finding the pid proves it attached, but not finding it proves something only after a
    // complete scan. With pid 412 and a scan that gave {390}, a complete one sets false and a
    // cut-off one leaves the field empty.
    if (found || attachers.complete) r.service.attached = found;
  }
  r.sp_count = region.SpCount;
  r.reset_word = region.ResetInProgress;
  r.reset_in_progress = r.reset_word != 0;
  for (int n = 0; n < SPLINK_NODE_COUNT; ++n) {
    const NodeBlock& block = region.Nodes[n];
    if (block.State != 0) r.nodes.push_back({n, block.State, block.EventWriteIndex});
  }
  // Slot 0 is not a handle and is left out, so taken and free add up to SPLINK_MAX_HANDLE.
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    if (region.Slots[h].Free != 0) {
      ++r.free_handles;
    } else {
      r.handles.push_back(handle_view(h, region.Records[h - 1], pid_check));
    }
  }
  // Both calls read the report as filled so far, so they must come after the loops above: run
  // earlier, free_handles would still be 0 and "no_free_handle" would be listed.
  for (Problem& p : service_problems(r)) r.problems.push_back(std::move(p));
  for (Problem& p : handle_problems(r)) r.problems.push_back(std::move(p));
  return r;
}

Json lock_json(const probe::LockInfo& lock) {
  // Without a lock file its age and owner have no meaning, so they are given as null and not as a
  // default number.
  auto known = [&](auto value) { return lock.present ? Json(value) : Json(nullptr); };
  // The age is rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  return {{"present", lock.present},
          {"age_seconds", known(std::round(lock.age_seconds * 10) / 10)},
          {"holders", or_null(lock.holders())},
          {"stale", or_null(probe::lock_is_stale(lock))},
          {"directory_writable", lock.directory_writable},
          {"holders_looked", lock.holders_looked},
          {"holders_timed_out", lock.holders_timed_out},
          {"foreign_readers", lock.foreign_readers},
          {"owner_uid", known(lock.owner_uid)}};
}

Json status_json(const StatusReport& r) {
  // Created as arrays so that a report without nodes or handles gives [] and not null.
  Json nodes = Json::array(), handles = Json::array();
  for (const NodeView& n : r.nodes) {
    nodes.push_back({{"node", n.node}, {"state", n.state}, {"write_index", n.write_index}});
  }
  for (const HandleView& h : r.handles) handles.push_back(handle_json(h));
  // "segment" is always true here, since a report exists only for a segment that was read;
  // run_status writes the false form. An unfilled segment shows as "segment" true with
  // "segment_filled" false.
  return {{"kind", "status"},
          {"segment", true},
          {"service",
           {{"pid", r.service.pid},
            {"alive", r.service.alive},
            {"attached", or_null(r.service.attached)}}},
          {"sp_count", r.sp_count},
          {"reset_in_progress", r.reset_in_progress},
          {"segment_filled", !r.unfilled},
          {"attachers", {{"named", r.named_attachers}, {"count", or_null(r.attach_count)}}},
          {"nodes", nodes},
          {"handles", handles},
          {"lock", lock_json(r.lock)},
          {"problems", problems_json(r.problems)}};
}

std::string status_text(const StatusReport& r) {
  std::string text = r.problems.empty() ? "no problems found\n" : "PROBLEMS\n";
  for (const Problem& p : r.problems) text += "  * " + p.text + "\n      fix: " + p.fix + "\n";
  text += "service   " + service_line(r) + "\n";
  text += "lock      " + lock_line(r.lock) + "\n";
  text += "nodes     " + nodes_line(r) + "\n";
  text += handles_table(r);
  // The count can exceed the pids listed after it, because only processes the segment names were
  // looked for.
  if (r.attach_count) {
    text += "attached  " + std::to_string(*r.attach_count) + " process(es)";
    if (!r.named_attachers.empty()) text += ", of them pid " + pid_list(r.named_attachers);
    text += "\n";
  }
  // Every form of the table ends in a newline, so this takes off exactly that one.
  text.pop_back();
  return text;
}

StatusLook take_status_look() {
  // One deadline covers both the look for lock holders and the one for attachers, so together they
  // stay within the time box; what the first uses up is missing from the second.
  const probe::Deadline deadline = probe::Deadline::after(kStatusLookSeconds);
  StatusLook look;
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  look.lock = probe::stat_lock();
  probe::find_holders_if_old(look.lock, probe::kStaleAfterSeconds, deadline);
  if (snapshot.status != probe::SegmentStatus::kOk) {
    // The problems are the segment's absence (or why it cannot be read) and
    // what the lock file shows on its own.
    look.failure_line = probe::describe_failure(snapshot);
    Problem missing = snapshot.status == probe::SegmentStatus::kMissing
                          ? problem("no_segment")
                          : problem("segment_unusable", {look.failure_line});
    // The probe's own words replace the general text, while the fix that belongs to the id stays.
    missing.text = look.failure_line;
    // The segment's problem must stay at index 0: run_status prints it apart and starts its loop
    // at 1.
    look.problems = {missing};
    for (Problem& p : lock_problems(look.lock)) look.problems.push_back(p);
    return look;
  }
  // Looked at after the snapshot was detached, so this process is not
  // among the attachers.
  probe::PidScan attachers =
      probe::segment_attachers_among(snapshot.shm_id, named_pids(*snapshot.region), deadline);
  look.report = make_status_report(*snapshot.region, look.lock, probe::pid_status, attachers);
  // Added afterwards because make_status_report asks the system nothing itself. The count is taken
  // later than the snapshot and may differ from it.
  look.report->attach_count = probe::segment_attach_count(snapshot.shm_id);
  look.report->named_attachers = attachers.pids;
  // Copied so that callers find the problems in the same place with or without a report.
  look.problems = look.report->problems;
  return look;
}

int run_status(Context& ctx) {
  StatusLook look = take_status_look();
  if (look.report) {
    ctx.out.result(status_text(*look.report), status_json(*look.report));
    return status_exit_code(look.problems);
  }
  // The JSON form has only these keys, without service, nodes or handles, so a reader must check
  // "segment" first.
  if (ctx.out.json()) {
    ctx.out.result("", {{"kind", "status"},
                        {"segment", false},
                        {"lock", lock_json(look.lock)},
                        {"problems", problems_json(look.problems)}});
  } else {
    ctx.out.warn(look.failure_line);
    // What the lock directory shows on its own, after the segment's problem.
    for (std::size_t i = 1; i < look.problems.size(); ++i) {
      ctx.out.warn(look.problems[i].text + " (fix: " + look.problems[i].fix + ")");
    }
  }
  // The same code status_exit_code would give, as the first problem here is "no_segment" or
  // "segment_unusable".
  return sptools::kExitServiceUnavailable;
}

}  // namespace splinkctl
