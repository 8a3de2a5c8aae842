#include "recover.h"

#include <algorithm>

#include "common/exit_codes.h"
#include "protocol/budgets.h"
#include "protocol/words.h"

namespace splinkctl {
namespace {

namespace budget = splink::protocol;
using splink::protocol::load;
using splink::protocol::store;

}  // namespace

bool lock_needs_walk(const probe::LockInfo& lock, double min_age_seconds) {
  return lock.present && lock.age_seconds > min_age_seconds;
}

LockVerdict judge_lock(const probe::LockInfo& lock, double min_age_seconds) {
  if (!lock.present) return LockVerdict::kAbsent;
  if (!lock.holders_found.empty()) {
    return lock.age_seconds > budget::kLockHoldSeconds ? LockVerdict::kHeldTooLong
                                                       : LockVerdict::kInUse;
  }
  if (!lock_needs_walk(lock, min_age_seconds)) return LockVerdict::kTooYoung;
  if (!lock.holders_looked || !lock.holders_complete) return LockVerdict::kHoldersUnknown;
  return LockVerdict::kStale;
}

bool still_removable(const probe::LockInfo& first, const probe::LockInfo& again,
                     double min_age_seconds) {
  return probe::same_lock_file(first, again) &&
         judge_lock(again, min_age_seconds) == LockVerdict::kStale;
}

Severity lock_severity(LockVerdict verdict) {
  switch (verdict) {
    case LockVerdict::kHeldTooLong:
      return Severity::kStuck;
    case LockVerdict::kHoldersUnknown:
      return Severity::kHoldersUnknown;
    case LockVerdict::kAbsent:
    case LockVerdict::kTooYoung:
    case LockVerdict::kInUse:
    case LockVerdict::kStale:
      break;
  }
  return Severity::kClear;
}

Severity handles_severity(HandlesOutcome outcome) {
  return outcome == HandlesOutcome::kFailed ? Severity::kStuck : Severity::kClear;
}

int recover_exit_status(const std::vector<Severity>& steps) {
  auto has = [&](Severity s) { return std::find(steps.begin(), steps.end(), s) != steps.end(); };
  if (has(Severity::kStuck)) return sptools::kExitStuck;
  if (has(Severity::kHoldersUnknown)) return sptools::kExitHoldersUnknown;
  return sptools::kExitOk;
}

std::vector<DeadHandle> find_dead_handles(const SharedRegion& region, const PidCheck& pid_check) {
  std::vector<DeadHandle> dead;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    if (load(region.Slots[h].Free) != 0) continue;
    const CallerRecord& record = region.Records[h - 1];
    std::int32_t pid = load(record.Pid);
    if (pid <= 0) continue;  // names no process: nothing to prove dead
    if (pid_check(pid) != probe::PidStatus::kGone) continue;
    dead.push_back({h, pid, load(record.Node)});
  }
  return dead;
}

void reset_event_words(CallerRecord& record) {
  store(record.EventsRegistered, 0);
  store(record.EventWaiting, 0);
  store(record.EventCancel, 0);
  store(record.HeartbeatActive, 0);
  store(record.EventPid, -1);
  store(record.EventHandle, -1);
  store(record.EventNode, -1);
  store(record.EventReadIndex, -1);
}

ReleaseResult release_dead_handle(SharedRegion* region, const DeadHandle& dead) {
  if (RemoveCaller(region, dead.handle, dead.pid) != 0) return ReleaseResult::kOwnerChanged;
  reset_event_words(region->Records[dead.handle - 1]);
  FreeHandle(region, dead.handle);
  return ReleaseResult::kReleased;
}

}  // namespace splinkctl
