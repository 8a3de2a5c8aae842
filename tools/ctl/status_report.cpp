#include "status_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/exit_codes.h"
#include "protocol/budgets.h"

namespace splinkctl {
namespace {

// The library gives up on a held lock after this: a hold longer than that
// makes every other caller fail.
constexpr double kLockWaitSeconds = splink::protocol::kLockWaitSeconds;

const char* const kUnavailableProblems[] = {"segment_not_filled", "service_not_running",
                                            "service_not_attached"};

std::string pid_list(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

std::string whole_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", std::floor(seconds));
  return text;
}

double rounded(double seconds) { return std::round(seconds * 10) / 10; }

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<Problem> service_problems(const StatusReport& r) {
  std::vector<Problem> problems;
  const std::string pid = std::to_string(r.service.pid);
  if (r.service.pid <= 0) {
    problems.push_back(problem("service_not_set_up", {pid}));
  } else if (!r.service.alive) {
    problems.push_back(problem("service_gone", {pid}));
  } else if (r.service.attached == false) {
    problems.push_back(problem("service_not_attached", {pid}));
  }
  if (r.sp_count == 0) problems.push_back(problem("no_sp"));
  if (r.reset_in_progress) problems.push_back(problem("reset_in_progress", {"1"}));
  return problems;
}

std::vector<Problem> handle_problems(const StatusReport& r) {
  std::vector<Problem> problems;
  std::vector<int> dead_handles, dead_pids;
  for (const HandleView& h : r.handles) {
    if (h.pid > 0 && !h.pid_alive) {
      dead_handles.push_back(h.handle);
      dead_pids.push_back(h.pid);
    }
  }
  if (!dead_handles.empty()) {
    problems.push_back(problem("dead_handles", {std::to_string(dead_handles.size()),
                                                pid_list(dead_handles), pid_list(dead_pids)}));
  }
  if (r.free_handles == 0) {
    problems.push_back(
        problem("no_free_handle", {dead_handles.empty() ? "close handles that are not needed"
                                                        : "splinkctl recover --dead-handles"}));
  }
  return problems;
}

Json node_json(const NodeView& n) {
  return {{"node", n.node}, {"state", n.state}, {"write_index", n.write_index}};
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

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string lock_line(const probe::LockInfo& lock) {
  std::string dir = std::string(lock.directory_exists ? "" : "missing, ") +
                    (lock.directory_writable ? "writable" : "not writable");
  if (!lock.present) return "absent (directory " + dir + ")";
  std::string held;
  auto holders = lock.holders();
  if (!lock.holders_found.empty()) {
    held = "held by pid " + pid_list(lock.holders_found);
  } else if (!lock.holders_looked) {
    held =
        "holders not looked for (not older than " + whole_seconds(probe::kStaleAfterSeconds) + ")";
  } else if (!holders) {
    held =
        lock.holders_timed_out ? "holders unknown (the look ran out of time)" : "holders unknown";
  } else {
    held = "held by no process";
  }
  if (!lock.foreign_readers.empty()) {
    held += "; open read-only by pid " + pid_list(lock.foreign_readers) +
            " under another uid (readers, not holders)";
  }
  return "present " + whole_seconds(lock.age_seconds) + ", " + held + " (directory " + dir + ")";
}

std::string service_line(const StatusReport& r) {
  std::string state = r.service.alive ? "alive" : "gone";
  if (r.service.pid <= 0) state = "none";
  if (r.service.attached) state += *r.service.attached ? ", segment attached" : ", NOT attached";
  char text[160];
  std::snprintf(text, sizeof text, "pid %d %s; SpCount %d; reset in progress: %s", r.service.pid,
                state.c_str(), r.sp_count, yes_no(r.reset_in_progress).c_str());
  return text;
}

std::string handles_table(const StatusReport& r) {
  std::string text = "handles   " + std::to_string(r.handles.size()) + " taken, " +
                     std::to_string(r.free_handles) + " free\n";
  if (r.handles.empty()) return text;
  text += "  handle      pid alive node  buffer hb ev wait withdrawn\n";
  for (const HandleView& h : r.handles) {
    char row[128];
    std::snprintf(row, sizeof row, "  %6d %8d %-5s %4d %7d %-2s %-2s %-4s %s\n", h.handle, h.pid,
                  h.pid_alive ? "yes" : "NO", h.node, h.buffer_size,
                  h.heartbeat_active ? "on" : "-", h.events_registered ? "on" : "-",
                  h.event_waiting ? "yes" : "-", h.withdrawal_pending ? "yes" : "-");
    text += row;
  }
  return text;
}

}  // namespace

std::vector<Problem> lock_problems(const probe::LockInfo& lock, const std::string& lock_path) {
  std::vector<Problem> problems;
  const std::string dir = directory_of(lock_path);
  if (!lock.directory_exists) {
    problems.push_back(problem("lock_directory_missing", {dir}));
  } else if (!lock.directory_writable) {
    problems.push_back(problem("lock_directory_not_writable", {dir}));
  }
  if (!lock.present) return problems;
  const std::string age = whole_seconds(lock.age_seconds);
  std::optional<bool> stale = probe::lock_is_stale(lock);
  if (stale == true) {
    problems.push_back(problem("stale_lock", {age}));
  } else if (!stale) {
    bool timed_out = lock.holders_timed_out;
    problems.push_back(problem(
        "lock_holders_unknown",
        {age,
         timed_out ? "the look for its holders did not end in time"
                   : "which processes hold it cannot be read (other users' /proc/PID/task/TID/fd)",
         timed_out ? "run splinkctl recover (it looks longer)" : "run splinkctl status as root"}));
  } else if (!lock.holders_found.empty() && lock.age_seconds > kLockWaitSeconds) {
    problems.push_back(problem("lock_held_long", {age, pid_list(lock.holders_found)}));
  }
  return problems;
}

bool region_unfilled(const SharedRegion& region, const PidCheck& pid_check) {
  if (region.SpCount != 0 || pid_check(region.ServicePid) == probe::PidStatus::kAlive) return false;
  for (int h = 0; h <= SPLINK_MAX_HANDLE; ++h) {
    if (region.Slots[h].Free != 0) return false;
  }
  for (const CallerRecord& record : region.Records) {
    if (record.Pid != 0 || record.Node != 0) return false;
  }
  return true;
}

std::vector<int> named_pids(const SharedRegion& region) {
  std::vector<int> pids;
  std::int32_t service = probe::load(region.ServicePid);
  if (service > 0) pids.push_back(service);
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    if (probe::load(region.Slots[h].Free) != 0) continue;
    std::int32_t pid = probe::load(region.Records[h - 1].Pid);
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

int status_exit_code(const std::vector<Problem>& problems) {
  for (const Problem& p : problems) {
    for (const char* id : kUnavailableProblems) {
      if (p.id == id) return sptools::kExitServiceUnavailable;
    }
  }
  return problems.empty() ? sptools::kExitOk : sptools::kExitProblemsFound;
}

namespace {

// A region no relay service filled: one problem, no handle rows.
StatusReport unfilled_report(const SharedRegion& region, const probe::LockInfo& lock) {
  StatusReport r;
  r.unfilled = true;
  r.service.pid = region.ServicePid;
  r.lock = lock;
  r.problems = lock_problems(lock, SPLINK_LOCK_PATH);
  r.problems.push_back(problem("segment_not_filled", {std::to_string(r.service.pid)}));
  return r;
}

}  // namespace

StatusReport make_status_report(const SharedRegion& region, const probe::LockInfo& lock,
                                const PidCheck& pid_check, const probe::PidScan& attachers) {
  if (region_unfilled(region, pid_check)) return unfilled_report(region, lock);
  StatusReport r;
  r.service.pid = region.ServicePid;
  r.service.alive = pid_check(r.service.pid) == probe::PidStatus::kAlive;
  if (r.service.pid > 0) {
    bool found = std::find(attachers.pids.begin(), attachers.pids.end(), r.service.pid) !=
                 attachers.pids.end();
    if (found || attachers.complete) r.service.attached = found;
  }
  r.sp_count = region.SpCount;
  r.reset_in_progress = region.ResetInProgress != 0;
  for (int n = 0; n < SPLINK_NODE_COUNT; ++n) {
    const NodeBlock& block = region.Nodes[n];
    if (block.State != 0) r.nodes.push_back({n, block.State, block.EventWriteIndex});
  }
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    if (region.Slots[h].Free != 0) {
      ++r.free_handles;
      continue;
    }
    const CallerRecord& c = region.Records[h - 1];
    HandleView view{h,
                    c.Pid,
                    false,
                    c.Node,
                    c.BufferSize,
                    c.HeartbeatActive != 0,
                    c.EventsRegistered != 0,
                    c.EventWaiting != 0,
                    c.EventCancel != 0};
    view.pid_alive = pid_check(view.pid) == probe::PidStatus::kAlive;
    r.handles.push_back(view);
  }
  r.lock = lock;
  // A stuck lock stops every client at once: it leads.
  r.problems = lock_problems(lock, SPLINK_LOCK_PATH);
  for (Problem& p : service_problems(r)) r.problems.push_back(std::move(p));
  for (Problem& p : handle_problems(r)) r.problems.push_back(std::move(p));
  return r;
}

Json lock_json(const probe::LockInfo& lock) {
  Json object = {{"present", lock.present}};
  object["age_seconds"] = lock.present ? Json(rounded(lock.age_seconds)) : Json(nullptr);
  auto holders = lock.holders();
  object["holders"] = holders ? Json(*holders) : Json(nullptr);
  std::optional<bool> stale = probe::lock_is_stale(lock);
  object["stale"] = stale ? Json(*stale) : Json(nullptr);
  object["directory_writable"] = lock.directory_writable;
  object["holders_looked"] = lock.holders_looked;
  object["holders_timed_out"] = lock.holders_timed_out;
  object["foreign_readers"] = lock.foreign_readers;
  object["owner_uid"] = lock.present ? Json(lock.owner_uid) : Json(nullptr);
  return object;
}

Json status_json(const StatusReport& r) {
  Json nodes = Json::array(), handles = Json::array();
  for (const NodeView& n : r.nodes) nodes.push_back(node_json(n));
  for (const HandleView& h : r.handles) handles.push_back(handle_json(h));
  Json service = {{"pid", r.service.pid}, {"alive", r.service.alive}};
  service["attached"] = r.service.attached ? Json(*r.service.attached) : Json(nullptr);
  Json attachers = {{"named", r.named_attachers}};
  attachers["count"] = r.attach_count ? Json(*r.attach_count) : Json(nullptr);
  return {{"kind", "status"},
          {"segment", true},
          {"service", service},
          {"sp_count", r.sp_count},
          {"reset_in_progress", r.reset_in_progress},
          {"segment_filled", !r.unfilled},
          {"attachers", attachers},
          {"nodes", nodes},
          {"handles", handles},
          {"lock", lock_json(r.lock)},
          {"problems", problems_json(r.problems)}};
}

std::string status_text(const StatusReport& r) {
  std::string text;
  if (r.problems.empty()) {
    text += "no problems found\n";
  } else {
    text += "PROBLEMS\n";
    for (const Problem& p : r.problems) text += "  * " + p.text + "\n      fix: " + p.fix + "\n";
  }
  text += "service   " + service_line(r) + "\n";
  text += "lock      " + lock_line(r.lock) + "\n";
  text += "nodes     ";
  if (r.nodes.empty()) text += "none with a nonzero State";
  for (const NodeView& n : r.nodes) {
    text += std::string(&n == &r.nodes.front() ? "" : " ") + "[" + std::to_string(n.node) +
            ": State " + std::to_string(n.state) + ", write " + std::to_string(n.write_index) + "]";
  }
  text += "\n";
  if (r.unfilled) {
    text += "handles   none listed: the segment was never filled\n";
  } else {
    text += handles_table(r);
  }
  if (r.attach_count) {
    text += "attached  " + std::to_string(*r.attach_count) + " process(es)";
    if (!r.named_attachers.empty()) text += ", of them pid " + pid_list(r.named_attachers);
    text += "\n";
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace splinkctl
