// `status`: a read-only snapshot for an operator. It must work exactly when
// the lock is stuck or the relay service is gone, so it never takes the
// lock, never writes, and never creates the segment.
#include "ops_commands.h"
#include "probe.h"
#include "status_report.h"

namespace splinkctl {

int run_status(Context& ctx) {
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  probe::LockInfo lock = probe::probe_lock();
  if (snapshot.status != probe::SegmentStatus::kOk) {
    std::string line = probe::describe_failure(snapshot);
    if (ctx.out.json()) {
      Json problems = Json::array();
      for (const Problem& p : lock_problems(lock, SPLINK_LOCK_PATH)) {
        problems.push_back({{"problem", p.id}, {"text", p.text}, {"fix", p.fix}});
      }
      ctx.out.result("", {{"kind", "status"},
                          {"segment", false},
                          {"error", line},
                          {"lock", lock_json(lock)},
                          {"problems", problems}});
    } else {
      ctx.out.warn(line);
    }
    return kExitNoSegment;
  }
  // Looked for after the snapshot was detached, so this process is not
  // among the attachers.
  probe::PidScan attachers = probe::segment_attachers(snapshot.shm_id);
  StatusReport report = make_status_report(*snapshot.region, lock, probe::pid_status, attachers);
  ctx.out.result(status_text(report), status_json(report));
  return kExitOk;
}

}  // namespace splinkctl
