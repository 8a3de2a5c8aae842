// `status`: what the region and the lock file say, turned into a report with
// the problems first, each with the command that fixes it. Built from a
// snapshot and looks that have already been taken (probe.h), so the
// report itself is pure and testable.
#ifndef SPLINKCTL_STATUS_REPORT_H
#define SPLINKCTL_STATUS_REPORT_H

#include <splink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "probe.h"

namespace splinkctl {

struct ServiceView {
  std::int32_t pid = 0;
  bool alive = false;
  std::optional<bool> attached;  // has the segment mapped; nullopt: could not tell
};

struct NodeView {
  int node = 0;
  std::int32_t state = 0;
  std::int32_t write_index = 0;
};

struct HandleView {
  int handle = 0;
  std::int32_t pid = 0;
  bool pid_alive = false;
  std::int32_t node = 0;
  std::int32_t buffer_size = 0;
  bool heartbeat_active = false;
  bool events_registered = false;
  bool event_waiting = false;
  bool withdrawal_pending = false;  // EventCancel: the next wait on it ends at once
};

struct Problem {
  std::string id;    // stable name for scripts: "stale_lock", "dead_handles", ...
  std::string text;  // what is wrong
  std::string fix;   // what to do about it
};

struct StatusReport {
  ServiceView service;
  std::int32_t sp_count = 0;
  bool reset_in_progress = false;
  std::vector<NodeView> nodes;      // nodes whose State is nonzero
  std::vector<HandleView> handles;  // taken handles (Free 0)
  int free_handles = 0;
  probe::LockInfo lock;
  std::vector<Problem> problems;
};

using PidCheck = std::function<probe::PidStatus(std::int32_t)>;

// Reads each word of the snapshot once. `attachers` are the processes found
// with the segment mapped.
StatusReport make_status_report(const SharedRegion& region, const probe::LockInfo& lock,
                                const PidCheck& pid_check, const probe::PidScan& attachers);

// The problems the lock file shows on its own; used also when there is no
// segment.
std::vector<Problem> lock_problems(const probe::LockInfo& lock, const std::string& lock_path);

// {service, sp_count, reset_in_progress, nodes, handles, lock, problems}.
Json lock_json(const probe::LockInfo& lock);
Json status_json(const StatusReport& report);

// The compact table: problems first, then service, lock, nodes, handles.
std::string status_text(const StatusReport& report);

}  // namespace splinkctl

#endif
