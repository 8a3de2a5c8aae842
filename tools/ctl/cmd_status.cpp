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
void note_no_segment(StatusLook& look, const probe::SegmentSnapshot& snapshot) {
  look.failure_line = probe::describe_failure(snapshot);
  Problem missing = snapshot.status == probe::SegmentStatus::kMissing
                        ? problem("no_segment")
                        : problem("segment_unusable", {look.failure_line});
  missing.text = look.failure_line;
  look.problems = {missing};
  for (Problem& p : lock_problems(look.lock, SPLINK_LOCK_PATH)) look.problems.push_back(p);
}

int report_no_segment(Context& ctx, const StatusLook& look) {
  if (ctx.out.json()) {
    ctx.out.result("", {{"kind", "status"},
                        {"segment", false},
                        {"lock", lock_json(look.lock)},
                        {"problems", problems_json(look.problems)}});
  } else {
    ctx.out.warn(look.failure_line);
  }
  return sptools::kExitServiceUnavailable;
}

}  // namespace

StatusLook take_status_look() {
  const probe::Deadline deadline = probe::Deadline::after(kStatusLookSeconds);
  StatusLook look;
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  look.lock = look_at_lock(deadline);
  if (snapshot.status != probe::SegmentStatus::kOk) {
    note_no_segment(look, snapshot);
    return look;
  }
  // Looked at after the snapshot was detached, so this process is not
  // among the attachers.
  probe::PidScan attachers =
      probe::segment_attachers_among(snapshot.shm_id, named_pids(*snapshot.region), deadline);
  look.segment_read = true;
  look.report = make_status_report(*snapshot.region, look.lock, probe::pid_status, attachers);
  look.report->attach_count = probe::segment_attach_count(snapshot.shm_id);
  look.report->named_attachers = attachers.pids;
  look.problems = look.report->problems;
  return look;
}

int run_status(Context& ctx) {
  StatusLook look = take_status_look();
  if (!look.segment_read) return report_no_segment(ctx, look);
  ctx.out.result(status_text(*look.report), status_json(*look.report));
  return status_exit_code(look.problems);
}

}  // namespace splinkctl
