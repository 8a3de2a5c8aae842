// `status`: a read-only snapshot for an operator. It must work exactly when
// the lock is stuck or the relay service is gone, so it never takes the
// lock, never writes, and never creates the segment. It looks only where it
// must: the pids the segment names for attachers, and every process's
// descriptors only for a lock file old enough to be stale, within a time box.
#include "commands.h"
#include "probe.h"
#include "status_report.h"

namespace splinkctl {
namespace {

probe::LockInfo look_at_lock(const probe::Deadline& deadline) {
  probe::LockInfo lock = probe::stat_lock();
  if (lock.present && lock.age_seconds > probe::kStaleAfterSeconds) {
    probe::find_lock_holders(lock, SPLINK_LOCK_PATH, deadline);
  }
  return lock;
}

// No segment to report on: the problems are its absence (or why it cannot
// be read) and what the lock file shows on its own.
int report_no_segment(Context& ctx, const probe::SegmentSnapshot& snapshot,
                      const probe::LockInfo& lock) {
  std::string line = probe::describe_failure(snapshot);
  Problem missing = snapshot.status == probe::SegmentStatus::kMissing
                        ? problem("no_segment")
                        : problem("segment_unusable", {line});
  missing.text = line;
  std::vector<Problem> problems = {missing};
  for (Problem& p : lock_problems(lock, SPLINK_LOCK_PATH)) problems.push_back(std::move(p));
  if (ctx.out.json()) {
    ctx.out.result("", {{"kind", "status"},
                        {"segment", false},
                        {"lock", lock_json(lock)},
                        {"problems", problems_json(problems)}});
  } else {
    ctx.out.warn(line);
  }
  return sptools::kExitServiceUnavailable;
}

}  // namespace

int run_status(Context& ctx) {
  const probe::Deadline deadline = probe::Deadline::after(kStatusLookSeconds);
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  probe::LockInfo lock = look_at_lock(deadline);
  if (snapshot.status != probe::SegmentStatus::kOk) return report_no_segment(ctx, snapshot, lock);
  // Looked at after the snapshot was detached, so this process is not
  // among the attachers.
  probe::PidScan attachers =
      probe::segment_attachers_among(snapshot.shm_id, named_pids(*snapshot.region), deadline);
  StatusReport report = make_status_report(*snapshot.region, lock, probe::pid_status, attachers);
  report.attach_count = probe::segment_attach_count(snapshot.shm_id);
  report.named_attachers = attachers.pids;
  ctx.out.result(status_text(report), status_json(report));
  return status_exit_code(report.problems);
}

}  // namespace splinkctl
