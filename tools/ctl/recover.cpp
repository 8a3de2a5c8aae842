// `recover` removes a stale lock file and releases the handles of owners
// that no longer exist. It never removes a lock that a live process holds,
// never touches a handle whose owner exists, and changes handles only under
// the lock, so it never races an open or a close.
//
// Normal operation is success: a lock in use by a live exchange, or one too
// young to judge, is "nothing stuck". Exit 6 means only that something stuck
// remains that recover could not clear; 11 that the lock's holders could not
// be found in time, so nothing was removed.
#include "recover.h"

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "commands.h"
#include "common/service_timeouts.h"
#include "protocol/budgets.h"
#include "protocol/words.h"

namespace splinkctl {
namespace {

namespace budget = splink::protocol;
namespace service = sptools::service;
using splink::protocol::load;
using splink::protocol::store;

void reset_event_words(CallerRecord& r) {
  for (std::int32_t* word :
       {&r.EventsRegistered, &r.EventWaiting, &r.EventCancel, &r.HeartbeatActive}) {
    store(*word, 0);
  }
  for (std::int32_t* word : {&r.EventPid, &r.EventHandle, &r.EventNode, &r.EventReadIndex}) {
    store(*word, -1);
  }
}

}  // namespace

LockVerdict judge_lock(const probe::LockInfo& lock, double min_age_seconds) {
  if (!lock.present) return LockVerdict::kAbsent;
  if (!lock.holders_found.empty()) {
    return lock.age_seconds > budget::kLockHoldSeconds ? LockVerdict::kHeldTooLong
                                                       : LockVerdict::kInUse;
  }
  if (!probe::lock_needs_walk(lock, min_age_seconds)) return LockVerdict::kTooYoung;
  if (!lock.holders_looked || !lock.holders_complete) return LockVerdict::kHoldersUnknown;
  return LockVerdict::kStale;
}

bool still_removable(const probe::LockInfo& first, const probe::LockInfo& again,
                     double min_age_seconds) {
  return probe::same_lock_file(first, again) &&
         judge_lock(again, min_age_seconds) == LockVerdict::kStale;
}

Severity lock_severity(LockVerdict verdict) {
  if (verdict == LockVerdict::kHeldTooLong) return Severity::kStuck;
  return verdict == LockVerdict::kHoldersUnknown ? Severity::kHoldersUnknown : Severity::kClear;
}

int recover_exit_status(const std::vector<Severity>& steps) {
  Severity worst = Severity::kClear;
  for (Severity step : steps) worst = std::max(worst, step);
  if (worst == Severity::kStuck) return sptools::kExitStuck;
  return worst == Severity::kHoldersUnknown ? sptools::kExitHoldersUnknown : sptools::kExitOk;
}

std::vector<DeadHandle> find_dead_handles(const SharedRegion& region, const PidCheck& pid_check) {
  std::vector<DeadHandle> dead;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    if (load(region.Slots[h].Free) != 0) continue;
    const CallerRecord& record = region.Records[h - 1];
    std::int32_t pid = load(record.Pid);
    // A pid of 0 or below names no process: nothing to prove dead.
    if (pid > 0 && pid_check(pid) == probe::PidStatus::kGone) {
      dead.push_back({h, pid, load(record.Node)});
    }
  }
  return dead;
}

ReleaseResult release_dead_handle(SharedRegion* region, const DeadHandle& dead) {
  if (RemoveCaller(region, dead.handle, dead.pid) != 0) return ReleaseResult::kOwnerChanged;
  reset_event_words(region->Records[dead.handle - 1]);
  FreeHandle(region, dead.handle);
  return ReleaseResult::kReleased;
}

namespace {

// One look at the lock file: its holders are looked for only when it is old
// enough to be stale.
probe::LockInfo look_at_lock(double min_age_seconds) {
  probe::LockInfo lock = probe::stat_lock();
  probe::find_holders_if_old(lock, min_age_seconds,
                             probe::Deadline::after(service::kRecoverWalkSeconds));
  return lock;
}

// The lock taken as the library takes it (the file created exclusively),
// but with a few tries instead of its 45; -1 when it stayed in use.
int try_lock() {
  for (int attempt = 1;; ++attempt) {
    int fd;
    do {
      fd = open(SPLINK_LOCK_PATH, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST || attempt >= service::kRecoverLockTries) return fd;
    sleep(budget::kWaitPauseSeconds);
  }
}

// The line a lock file that is not removed gets, and its outcome.
std::pair<std::string, const char*> kept_lock(LockVerdict verdict, const probe::LockInfo& lock,
                                              double min_age_seconds) {
  const std::string age = age_text(lock.age_seconds);
  const std::string held = "pid " + pid_list(lock.holders_found) + " for " + age;
  switch (verdict) {
    case LockVerdict::kAbsent:
      return {"absent, nothing to do", "absent"};
    case LockVerdict::kTooYoung:
      return {"present " + age + ", not older than --min-age " + age_text(min_age_seconds) +
                  ": in use or too young to judge, kept (nothing stuck)",
              "kept"};
    case LockVerdict::kInUse:
      return {"in use by " + held + ": kept (nothing stuck; a held lock is never removed)",
              "in_use"};
    case LockVerdict::kHeldTooLong:
      return {"held by " + held + ", longer than the " + age_text(budget::kLockHoldSeconds) +
                  " a library call ever holds it: refused, it is never removed while held; see "
                  "what that process is doing",
              "refused"};
    case LockVerdict::kHoldersUnknown:
    case LockVerdict::kStale:
      break;
  }
  return {"present " + age + ", but its holders are unknown (" +
              (lock.holders_timed_out
                   ? "the look at the descriptors of uid " + std::to_string(lock.owner_uid) +
                         "'s processes did not end within " + age_text(service::kRecoverWalkSeconds)
                   : std::string("not every process's descriptors can be read: run as root")) +
              "): refused, nothing removed",
          "refused"};
}

// One run: its options, and the severity of every line it reported.
struct Recovery {
  Context& ctx;
  const RecoverOptions& o;
  std::vector<Severity> steps;

  // Every line is {"kind": "recover", ..., "dry_run"}. With --quiet, the
  // lines of a run that found nothing to do are left out: run every few
  // seconds by its timer, recover then only writes when it acts or finds
  // something stuck.
  void report(const std::string& text, const Json& object, Severity severity = Severity::kClear) {
    steps.push_back(severity);
    if (ctx.out.quiet() && severity == Severity::kClear && nothing_done(object)) return;
    Json line = {{"kind", "recover"}};
    line.update(object);
    line["dry_run"] = o.dry_run;
    ctx.out.result(text, line);
  }
  static bool nothing_done(const Json& object) {
    static constexpr const char* kNothingDone[] = {"absent", "kept", "in_use", "none", "clear"};
    auto outcome = object.find("outcome");
    if (outcome == object.end() || !outcome->is_string()) return false;
    const std::string& value = outcome->get_ref<const std::string&>();
    for (const char* name : kNothingDone)
      if (value == name) return true;
    return false;
  }
  void report_lock(const std::string& text, const probe::LockInfo& lock, const char* outcome,
                   Severity severity, const std::string& error = {}) {
    Json object = {{"action", "stale_lock"}, {"path", SPLINK_LOCK_PATH}};
    object.update(lock_json(lock));
    object["outcome"] = outcome;
    if (!error.empty()) object["error"] = error;
    report("lock file: " + text, object, severity);
  }
  void report_handles(const std::string& text, const char* outcome, Severity severity) {
    report("handles: " + text, {{"action", "dead_handles"}, {"outcome", outcome}}, severity);
  }
};

void remove_lock(Recovery& run, const probe::LockInfo& first) {
  std::string what = "present " + age_text(first.age_seconds) + ", held by no process";
  if (run.o.dry_run)
    return run.report_lock(what + ": would be removed", first, "would_remove", Severity::kClear);
  // Long enough for a process that is just taking the lock to show up
  // among the holders.
  sleep(service::kRecoverRecheckSeconds);
  probe::LockInfo again = look_at_lock(run.o.min_age_s);
  if (!still_removable(first, again, run.o.min_age_s)) {
    // Taken or replaced meanwhile: someone is using the lock, so it is not
    // stuck now; an unknown re-check counts as unknown. The next run looks
    // again.
    LockVerdict verdict = judge_lock(again, run.o.min_age_s);
    if (verdict == LockVerdict::kStale) verdict = LockVerdict::kInUse;  // another file
    return run.report_lock(what + ", but it changed within the re-check: kept", again, "changed",
                           lock_severity(verdict));
  }
  if (unlink(SPLINK_LOCK_PATH) != 0 && errno != ENOENT) {
    std::string error = std::strerror(errno);
    return run.report_lock(what + ": removal failed: " + error, first, "failed", Severity::kStuck,
                           error);
  }
  run.report_lock(what + ": removed", first, "removed", Severity::kClear);
}

void stale_lock(Recovery& run) {
  probe::LockInfo lock = look_at_lock(run.o.min_age_s);
  LockVerdict verdict = judge_lock(lock, run.o.min_age_s);
  if (!lock.foreign_readers.empty()) {
    run.report("lock file: open read-only by pid " + pid_list(lock.foreign_readers) +
                   " under another uid than its owner's (" + std::to_string(lock.owner_uid) +
                   "): readers that could not have created it, not holders",
               {{"action", "foreign_readers"}, {"pids", lock.foreign_readers}});
  }
  if (verdict == LockVerdict::kStale) return remove_lock(run, lock);
  auto [text, outcome] = kept_lock(verdict, lock, run.o.min_age_s);
  run.report_lock(text, lock, outcome, lock_severity(verdict));
}

void release_all(Recovery& run, SharedRegion* region, bool live) {
  std::vector<DeadHandle> dead = find_dead_handles(*region, probe::pid_status);
  for (const DeadHandle& d : dead) {
    std::string what = "handle " + std::to_string(d.handle) + " (node " + std::to_string(d.node) +
                       ", pid " + std::to_string(d.pid) + ", no longer exists)";
    std::string how = ": would be released";
    const char* outcome = "would_release";
    if (live && release_dead_handle(region, d) == ReleaseResult::kReleased) {
      how = ": released, event and heartbeat words cleared";
      outcome = "released";
    } else if (live) {
      how = ": its record changed meanwhile: left alone";
      outcome = "changed";
    }
    run.report(what + how, {{"action", "dead_handle"},
                            {"handle", d.handle},
                            {"pid", d.pid},
                            {"node", d.node},
                            {"outcome", outcome}});
  }
  if (dead.empty()) {
    run.report_handles("none owned by a process that no longer exists", "none", Severity::kClear);
  }
}

void release_under_lock(Recovery& run, int shm_id) {
  void* address = shmat(shm_id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    return run.report_handles(
        std::string("the segment cannot be attached: ") + std::strerror(errno), "failed",
        Severity::kStuck);
  }
  run.ctx.out.note(kVerboseSteps,
                   "taking the lock: " + std::to_string(service::kRecoverLockTries) + " tries");
  int lock_fd = try_lock();
  if (lock_fd < 0) {
    shmdt(address);
    if (errno == EEXIST) {
      return run.report_handles("the lock stayed in use: released next run (nothing stuck)",
                                "deferred", Severity::kClear);
    }
    return run.report_handles(std::string("the lock cannot be taken: ") + std::strerror(errno),
                              "failed", Severity::kStuck);
  }
  // Looked for again under the lock: an owner may have closed meanwhile.
  release_all(run, static_cast<SharedRegion*>(address), true);
  // As the library does: detach first, then release the lock.
  shmdt(address);
  UnLockSharedMemory(lock_fd);
}

void dead_handles(Recovery& run) {
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();  // never created here
  if (snapshot.status != probe::SegmentStatus::kOk) {
    bool missing = snapshot.status == probe::SegmentStatus::kMissing;
    return run.report_handles(probe::describe_failure(snapshot), "no_segment",
                              missing ? Severity::kClear : Severity::kStuck);
  }
  // The lock is taken only when there is something to release under it.
  if (run.o.dry_run || find_dead_handles(*snapshot.region, probe::pid_status).empty()) {
    return release_all(run, snapshot.region.get(), false);
  }
  release_under_lock(run, snapshot.shm_id);
}

int finish(Recovery& run) {
  int status = recover_exit_status(run.steps);
  if (status == sptools::kExitOk) {
    run.report("recover: nothing stuck remains", {{"action", "summary"}, {"outcome", "clear"}});
  } else if (status == sptools::kExitStuck) {
    run.report("recover: something stuck remains (see above)",
               {{"action", "summary"}, {"outcome", "stuck"}});
  } else {
    run.report("recover: the lock's holders are unknown: nothing removed (see above)",
               {{"action", "summary"}, {"outcome", "unknown"}});
  }
  return status;
}

// In a lock directory others may write, the lock excludes nobody: a lock
// file there may be anyone's, and releasing handles under it could race an
// open. Nothing is touched until the directory is root's alone.
bool refuse_untrusted_directory(Recovery& run) {
  std::optional<Problem> unsafe = lock_directory_unsafe(probe::stat_lock());
  if (!unsafe) return false;
  run.report("lock directory: " + unsafe->text +
                 ": refused, nothing removed or released; fix: " + unsafe->fix,
             {{"action", "lock_directory"},
              {"path", lock_directory()},
              {"outcome", "refused"},
              {"problem", unsafe->id}},
             Severity::kStuck);
  return true;
}

}  // namespace

int run_recover(Context& ctx, const RecoverOptions& options) {
  bool both = !options.stale_lock && !options.dead_handles;
  Recovery run{ctx, options, {}};
  if (refuse_untrusted_directory(run)) return finish(run);
  // The lock first: releasing handles needs it.
  if (both || options.stale_lock) stale_lock(run);
  if (both || options.dead_handles) dead_handles(run);
  return finish(run);
}

}  // namespace splinkctl
