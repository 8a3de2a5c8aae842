/*
 * Condenses momentary looks at the shared segment and the lock file into plain values for use
 * around a library call. look_before_call stores the node, then fills in the segment's part and
 * the lock's part one after the other, so the two need not show the same instant. look_after_call
 * takes a fresh snapshot and picks out two words from it.
 */
#include "precheck.h"

#include <splink.h>

#include "probe.h"

namespace splinkctl {
namespace {

Findings::Service service_of(std::int32_t pid) {
  switch (probe::pid_status(pid)) {
    case probe::PidStatus::kAlive:
      return Findings::Service::kAlive;
    case probe::PidStatus::kGone:
      return Findings::Service::kGone;
    case probe::PidStatus::kNotAPid:
      break;
  }
  return Findings::Service::kNotAPid;
}

// Without a usable segment this returns early and leaves the service, count and State fields as
// they were, so segment has to be checked before them.
void read_segment(Findings& f, const probe::SegmentSnapshot& snapshot) {
  switch (snapshot.status) {
    case probe::SegmentStatus::kMissing:
      f.segment = Findings::Segment::kMissing;
      return;
    case probe::SegmentStatus::kUnusable:
      f.segment = Findings::Segment::kUnusable;
      f.segment_problem = probe::describe_failure(snapshot);
      return;
    case probe::SegmentStatus::kOk:
      break;
  }
  const SharedRegion& region = *snapshot.region;
  f.segment = Findings::Segment::kPresent;
  f.service_pid = region.ServicePid;
  f.service = service_of(f.service_pid);
  f.sp_count = region.SpCount;
  f.reset_in_progress = region.ResetInProgress;
  if (f.node >= 0 && f.node < SPLINK_NODE_COUNT) f.node_state = region.Nodes[f.node].State;
}

// The lock file's presence and age only: which process holds it would take
// a walk of every process's descriptors, too costly before every call
// (`status` and `recover` make it).
void read_lock(Findings& f, const probe::LockInfo& lock) {
  f.lock_present = lock.present;
  f.lock_holders = std::nullopt;
  f.lock_age_seconds = lock.age_seconds;
  f.lock_dir_exists = lock.directory_exists;
  f.lock_dir_writable = lock.directory_writable;
}

}  // namespace

Findings look_before_call(int node) {
  Findings f;
  // Set before read_segment, which uses it to choose the State word.
  f.node = node;
  read_segment(f, probe::snapshot_segment());
  read_lock(f, probe::stat_lock());
  return f;
}

AfterCall look_after_call(int handle) {
  AfterCall after;
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();
  if (snapshot.status != probe::SegmentStatus::kOk) return after;
  after.reset_in_progress = snapshot.region->ResetInProgress;
  // Handles count from 1 but Records from 0: handle 1 reads Records[0]. Handle 0 leaves the status
  // at nullopt.
  if (handle >= 1 && handle <= SPLINK_MAX_HANDLE) {
    after.exchange_status = snapshot.region->Records[handle - 1].ExchangeStatus;
  }
  return after;
}

}  // namespace splinkctl
