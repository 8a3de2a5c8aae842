// `recover`: removes a stale lock file and releases the handles of owners
// that no longer exist. It never removes a lock that a live process holds,
// never touches a handle whose owner exists, and changes handles only under
// the lock, so it never races an open or a close.
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ops_commands.h"
#include "recover.h"

namespace splinkctl {
namespace {

// The pause before the re-check of a stale-looking lock: long enough for a
// process that is just taking it to show up among the holders.
constexpr unsigned kRecheckSeconds = 1;

class Recovery {
 public:
  Recovery(Context& ctx, const RecoverOptions& o) : ctx_(ctx), o_(o) {}

  void stale_lock();
  void dead_handles();
  int finish();

 private:
  // One action line; `stuck` marks something that was refused or failed.
  void report(const std::string& text, Json object, bool stuck = false) {
    Json line = {{"kind", "recover"}};
    line.update(object);
    line["dry_run"] = o_.dry_run;
    ctx_.out.result(text, line);
    stuck_ = stuck_ || stuck;
  }
  void remove_lock(const probe::LockInfo& first);
  void release_all(SharedRegion* region, bool live);

  Context& ctx_;
  const RecoverOptions& o_;
  bool stuck_ = false;
};

std::string pids_text(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

std::string age_text(double seconds) {
  return std::to_string(static_cast<long long>(seconds)) + " s";
}

void Recovery::stale_lock() {
  const Json base = {{"action", "stale_lock"}, {"path", SPLINK_LOCK_PATH}};
  probe::LockInfo lock = probe::probe_lock();
  Json object = base;
  object.update(lock_json(lock));
  switch (judge_lock(lock, o_.min_age_s)) {
    case LockVerdict::kAbsent:
      object["outcome"] = "absent";
      return report("lock file: absent, nothing to do", object);
    case LockVerdict::kHeld:
      object["outcome"] = "refused";
      return report("lock file: held by pid " + pids_text(lock.holders_found) + " for " +
                        age_text(lock.age_seconds) + ": refused, it is never removed while held",
                    object, true);
    case LockVerdict::kHoldersUnknown:
      object["outcome"] = "refused";
      return report("lock file: present " + age_text(lock.age_seconds) +
                        ", but not every process's descriptors can be read (run as root): "
                        "refused",
                    object, true);
    case LockVerdict::kTooYoung:
      object["outcome"] = "kept";
      return report("lock file: held by no process, but only " + age_text(lock.age_seconds) +
                        " old (--min-age " + age_text(o_.min_age_s) + "): kept",
                    object);
    case LockVerdict::kStale:
      return remove_lock(lock);
  }
}

void Recovery::remove_lock(const probe::LockInfo& first) {
  Json object = {{"action", "stale_lock"}, {"path", SPLINK_LOCK_PATH}};
  object.update(lock_json(first));
  std::string what = "lock file: present " + age_text(first.age_seconds) + ", held by no process";
  if (o_.dry_run) {
    object["outcome"] = "would_remove";
    return report(what + ": would be removed", object);
  }
  sleep(kRecheckSeconds);
  probe::LockInfo again = probe::probe_lock();
  if (!still_removable(first, again, o_.min_age_s)) {
    object.update(lock_json(again));
    object["outcome"] = "changed";
    // Taken or replaced meanwhile: someone is using the lock, so it is not
    // stuck now; the next run looks again.
    return report(what + ", but it changed within the re-check: kept", object);
  }
  if (unlink(SPLINK_LOCK_PATH) != 0 && errno != ENOENT) {
    object["outcome"] = "failed";
    object["error"] = std::strerror(errno);
    return report(what + ": removal failed: " + std::strerror(errno), object, true);
  }
  object["outcome"] = "removed";
  report(what + ": removed", object);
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
}

void Recovery::dead_handles() {
  if (o_.dry_run) {
    probe::SegmentSnapshot snapshot = probe::snapshot_segment();
    if (snapshot.status != probe::SegmentStatus::kOk) {
      return report("handles: " + probe::describe_failure(snapshot),
                    {{"action", "dead_handles"}, {"outcome", "no_segment"}});
    }
    return release_all(snapshot.region.get(), false);
  }
  int id = probe::find_segment();  // never created here
  if (id < 0) {
    probe::SegmentSnapshot missing;
    missing.status =
        errno == ENOENT ? probe::SegmentStatus::kMissing : probe::SegmentStatus::kUnusable;
    missing.error = errno;
    return report("handles: " + probe::describe_failure(missing),
                  {{"action", "dead_handles"}, {"outcome", "no_segment"}},
                  missing.status != probe::SegmentStatus::kMissing);
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    return report(std::string("handles: the segment cannot be attached: ") + std::strerror(errno),
                  {{"action", "dead_handles"}, {"outcome", "failed"}}, true);
  }
  ctx_.out.note(kVerboseSteps, "LockSharedMemory: waits up to 44 s for a held lock");
  int lock_fd = LockSharedMemory();
  if (lock_fd < 0) {
    shmdt(address);
    return report("handles: the lock could not be taken within 44 s: nothing released",
                  {{"action", "dead_handles"}, {"outcome", "failed"}}, true);
  }
  release_all(static_cast<SharedRegion*>(address), true);
  // As the library does: detach first, then release the lock.
  shmdt(address);
  UnLockSharedMemory(lock_fd);
}

int Recovery::finish() {
  report(stuck_ ? "recover: something stuck remains (see above)" : "recover: nothing stuck remains",
         {{"action", "summary"}, {"outcome", stuck_ ? "stuck" : "clear"}});
  return stuck_ ? kExitStuck : kExitOk;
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
