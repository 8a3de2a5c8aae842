// `status`: what the region and the lock file say, turned into a report with
// the problems first, each with the command that fixes it. The report is
// built from looks already taken (probe.h), so it is pure and testable.
#ifndef SPLINKCTL_STATUS_REPORT_H
#define SPLINKCTL_STATUS_REPORT_H

#include <splink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis.h"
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

struct StatusReport {
  ServiceView service;
  std::int32_t sp_count = 0;
  bool reset_in_progress = false;
  std::int32_t reset_word = 0;      // ResetInProgress as read: told as it stands
  std::vector<NodeView> nodes;      // nodes whose State is nonzero
  std::vector<HandleView> handles;  // taken handles (Free 0)
  int free_handles = 0;
  probe::LockInfo lock;
  std::vector<Problem> problems;
  // A segment a client's shmget(IPC_CREAT) created and no relay service
  // filled (all zero, no live ServicePid): its handle words mean nothing and
  // none is listed.
  bool unfilled = false;
  // Who has the segment attached: the kernel's count, and those of the pids
  // the segment names that were found with it mapped (no process walk).
  std::optional<long> attach_count;
  std::vector<int> named_attachers;
};

// The one read-only look that status and metrics take (take_status_look):
// the report when the segment could be read, otherwise why not and what
// the lock file shows.
struct StatusLook {
  std::optional<StatusReport> report;  // when the segment could be read
  probe::LockInfo lock;
  std::vector<Problem> problems;  // the report's, or the missing segment's and the lock's
  std::string failure_line;       // "no relay-service segment: ...", without a report
};

using PidCheck = std::function<probe::PidStatus(std::int32_t)>;

// Reads each word of the snapshot once. `attachers` are the processes found
// with the segment mapped.
StatusReport make_status_report(const SharedRegion& region, const probe::LockInfo& lock,
                                const PidCheck& pid_check, const probe::PidScan& attachers);

// The pids the segment names (ServicePid, the taken records' Pids), where
// status looks for attachers instead of walking every process.
std::vector<int> named_pids(const SharedRegion& region);

// 5 when the relay service is not available (no usable segment, one no
// relay service filled, a ServicePid the library would not signal: not
// alive, not attached or not to be told), else 12 when any problem is
// listed, else 0. `status` and `nodes` both end with it: a problem the
// relay service may still clear while calls wait (a reset in progress, no
// SP yet, a stale lock) is 12 in both.
int status_exit_code(const std::vector<Problem>& problems);

// The problems the lock file shows on its own, also when there is no segment.
std::vector<Problem> lock_problems(const probe::LockInfo& lock);

Json lock_json(const probe::LockInfo& lock);
Json status_json(const StatusReport& report);
// The compact table: problems first, then service, lock, nodes, handles.
std::string status_text(const StatusReport& report);

}  // namespace splinkctl

#endif
