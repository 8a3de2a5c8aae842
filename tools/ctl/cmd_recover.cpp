// `recover`: removes a stale lock file and releases the handles of owners
// that no longer exist. It never removes a lock that a live process holds,
// never touches a handle whose owner exists, and changes handles only under
// the lock, so it never races an open or a close.
//
// Normal operation is success: a lock in use by a live exchange, or one too
// young to judge, is "nothing stuck". Exit 6 means only that something stuck
// remains that recover could not clear; 11 that the lock's holders could not
// be found in time, so nothing was removed.
#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "common/service_timeouts.h"
#include "protocol/budgets.h"
#include "recover.h"

namespace splinkctl {
namespace {

namespace budget = splink::protocol;

// The pause before the re-check of a stale-looking lock: long enough for a
// process that is just taking it to show up among the holders.
constexpr unsigned kRecheckSeconds = sptools::service::kRecoverRecheckSeconds;

probe::Deadline walk_deadline() {
  return probe::Deadline::after(sptools::service::kRecoverWalkSeconds);
}

// One look at the lock file: its holders are looked for only when it is old
// enough to be stale.
probe::LockInfo look_at_lock(double min_age_seconds) {
  probe::LockInfo lock = probe::stat_lock();
  if (lock_needs_walk(lock, min_age_seconds)) {
    probe::find_lock_holders(lock, SPLINK_LOCK_PATH, walk_deadline());
  }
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
    if (fd >= 0 || errno != EEXIST || attempt >= sptools::service::kRecoverLockTries) return fd;
    sleep(budget::kWaitPauseSeconds);
  }
}

std::string pids_text(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

std::string age_text(double seconds) {
  return std::to_string(static_cast<long long>(seconds)) + " s";
}

class Recovery {
 public:
  Recovery(Context& ctx, const RecoverOptions& o) : ctx_(ctx), o_(o) {}

  void stale_lock();
  void dead_handles();
  int finish();

 private:
  void report(const std::string& text, Json object) {
    Json line = {{"kind", "recover"}};
    line.update(object);
    line["dry_run"] = o_.dry_run;
    ctx_.out.result(text, line);
  }
  void report_lock(const std::string& text, const probe::LockInfo& lock, const char* outcome,
                   LockVerdict verdict);
  void foreign_readers(const probe::LockInfo& lock);
  void remove_lock(const probe::LockInfo& first);
  void handles_done(HandlesOutcome outcome) { steps_.push_back(handles_severity(outcome)); }
  void release_all(SharedRegion* region, bool live);
  void release_under_lock(int shm_id);

  Context& ctx_;
  const RecoverOptions& o_;
  std::vector<Severity> steps_;
};

void Recovery::report_lock(const std::string& text, const probe::LockInfo& lock,
                           const char* outcome, LockVerdict verdict) {
  Json object = {{"action", "stale_lock"}, {"path", SPLINK_LOCK_PATH}};
  object.update(lock_json(lock));
  object["outcome"] = outcome;
  report(text, object);
  steps_.push_back(lock_severity(verdict));
}

void Recovery::foreign_readers(const probe::LockInfo& lock) {
  if (lock.foreign_readers.empty()) return;
  report("lock file: open read-only by pid " + pids_text(lock.foreign_readers) +
             " under another uid than its owner's (" + std::to_string(lock.owner_uid) +
             "): readers that could not have created it, not holders",
         {{"action", "foreign_readers"}, {"pids", lock.foreign_readers}});
}

void Recovery::stale_lock() {
  probe::LockInfo lock = look_at_lock(o_.min_age_s);
  const std::string age = age_text(lock.age_seconds);
  LockVerdict verdict = judge_lock(lock, o_.min_age_s);
  foreign_readers(lock);
  switch (verdict) {
    case LockVerdict::kAbsent:
      return report_lock("lock file: absent, nothing to do", lock, "absent", verdict);
    case LockVerdict::kTooYoung:
      return report_lock("lock file: present " + age + ", not older than --min-age " +
                             age_text(o_.min_age_s) +
                             ": in use or too young to judge, kept (nothing stuck)",
                         lock, "kept", verdict);
    case LockVerdict::kInUse:
      return report_lock("lock file: in use by pid " + pids_text(lock.holders_found) + " for " +
                             age + ": kept (nothing stuck; a held lock is never removed)",
                         lock, "in_use", verdict);
    case LockVerdict::kHeldTooLong:
      return report_lock("lock file: held by pid " + pids_text(lock.holders_found) + " for " + age +
                             ", longer than the " + age_text(budget::kLockHoldSeconds) +
                             " a library call ever holds it: refused, it is never removed "
                             "while held; see what that process is doing",
                         lock, "refused", verdict);
    case LockVerdict::kHoldersUnknown:
      return report_lock(
          "lock file: present " + age + ", but its holders are unknown (" +
              (lock.holders_timed_out
                   ? "the look at every process's descriptors did not end within " +
                         age_text(sptools::service::kRecoverWalkSeconds)
                   : std::string("not every process's descriptors can be read: run as root")) +
              "): refused, nothing removed",
          lock, "refused", verdict);
    case LockVerdict::kStale:
      return remove_lock(lock);
  }
}

void Recovery::remove_lock(const probe::LockInfo& first) {
  std::string what = "lock file: present " + age_text(first.age_seconds) + ", held by no process";
  if (o_.dry_run) {
    return report_lock(what + ": would be removed", first, "would_remove", LockVerdict::kStale);
  }
  sleep(kRecheckSeconds);
  probe::LockInfo again = look_at_lock(o_.min_age_s);
  if (!still_removable(first, again, o_.min_age_s)) {
    // Taken or replaced meanwhile: someone is using the lock, so it is not
    // stuck now; an unknown re-check counts as unknown. The next run looks
    // again.
    LockVerdict verdict = judge_lock(again, o_.min_age_s);
    if (verdict == LockVerdict::kStale) verdict = LockVerdict::kInUse;  // another file
    return report_lock(what + ", but it changed within the re-check: kept", again, "changed",
                       verdict);
  }
  if (unlink(SPLINK_LOCK_PATH) != 0 && errno != ENOENT) {
    std::string error = std::strerror(errno);
    Json object = {{"action", "stale_lock"}, {"path", SPLINK_LOCK_PATH}};
    object.update(lock_json(first));
    object["outcome"] = "failed";
    object["error"] = error;
    report(what + ": removal failed: " + error, object);
    steps_.push_back(Severity::kStuck);
    return;
  }
  report_lock(what + ": removed", first, "removed", LockVerdict::kStale);
}

void Recovery::release_all(SharedRegion* region, bool live) {
  std::vector<DeadHandle> dead = find_dead_handles(*region, probe::pid_status);
  for (const DeadHandle& d : dead) {
    Json object = {
        {"action", "dead_handle"}, {"handle", d.handle}, {"pid", d.pid}, {"node", d.node}};
    std::string what = "handle " + std::to_string(d.handle) + " (node " + std::to_string(d.node) +
                       ", pid " + std::to_string(d.pid) + ", no longer exists)";
    if (!live) {
      object["outcome"] = "would_release";
      report(what + ": would be released", object);
    } else if (release_dead_handle(region, d) == ReleaseResult::kReleased) {
      object["outcome"] = "released";
      report(what + ": released, event and heartbeat words cleared", object);
    } else {
      object["outcome"] = "changed";
      report(what + ": its record changed meanwhile: left alone", object);
    }
  }
  if (dead.empty()) {
    report("handles: none owned by a process that no longer exists",
           {{"action", "dead_handles"}, {"outcome", "none"}});
  }
  handles_done(dead.empty() ? HandlesOutcome::kNone : HandlesOutcome::kReleased);
}

void Recovery::release_under_lock(int shm_id) {
  void* address = shmat(shm_id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    report(std::string("handles: the segment cannot be attached: ") + std::strerror(errno),
           {{"action", "dead_handles"}, {"outcome", "failed"}});
    return handles_done(HandlesOutcome::kFailed);
  }
  ctx_.out.note(kVerboseSteps, "taking the lock: " +
                                   std::to_string(sptools::service::kRecoverLockTries) + " tries");
  int lock_fd = try_lock();
  if (lock_fd < 0) {
    shmdt(address);
    bool busy = errno == EEXIST;
    report(busy ? "handles: the lock stayed in use: released next run (nothing stuck)"
                : std::string("handles: the lock cannot be taken: ") + std::strerror(errno),
           {{"action", "dead_handles"}, {"outcome", busy ? "deferred" : "failed"}});
    return handles_done(busy ? HandlesOutcome::kDeferred : HandlesOutcome::kFailed);
  }
  // Looked for again under the lock: an owner may have closed meanwhile.
  release_all(static_cast<SharedRegion*>(address), true);
  // As the library does: detach first, then release the lock.
  shmdt(address);
  UnLockSharedMemory(lock_fd);
}

void Recovery::dead_handles() {
  probe::SegmentSnapshot snapshot = probe::snapshot_segment();  // never created here
  if (snapshot.status != probe::SegmentStatus::kOk) {
    bool missing = snapshot.status == probe::SegmentStatus::kMissing;
    report("handles: " + probe::describe_failure(snapshot),
           {{"action", "dead_handles"}, {"outcome", "no_segment"}});
    return handles_done(missing ? HandlesOutcome::kNoSegment : HandlesOutcome::kFailed);
  }
  // The lock is taken only when there is something to release under it.
  if (o_.dry_run || find_dead_handles(*snapshot.region, probe::pid_status).empty()) {
    return release_all(snapshot.region.get(), false);
  }
  release_under_lock(snapshot.shm_id);
}

int Recovery::finish() {
  int status = recover_exit_status(steps_);
  const char* outcome = status == sptools::kExitOk      ? "clear"
                        : status == sptools::kExitStuck ? "stuck"
                                                        : "unknown";
  const char* text = status == sptools::kExitOk ? "recover: nothing stuck remains"
                     : status == sptools::kExitStuck
                         ? "recover: something stuck remains (see above)"
                         : "recover: the lock's holders are unknown: nothing "
                           "removed (see above)";
  report(text, {{"action", "summary"}, {"outcome", outcome}});
  return status;
}

}  // namespace

int run_recover(Context& ctx, const RecoverOptions& options) {
  bool both = !options.stale_lock && !options.dead_handles;
  Recovery recovery(ctx, options);
  // The lock first: releasing handles needs it.
  if (both || options.stale_lock) recovery.stale_lock();
  if (both || options.dead_handles) recovery.dead_handles();
  return recovery.finish();
}

}  // namespace splinkctl
