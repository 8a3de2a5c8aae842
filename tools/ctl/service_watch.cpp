/*
 * Compares the shared segment as it is now with what was recorded when the watch was constructed,
 * and turns the difference into a verdict. Each look attaches a fresh view, reduces it to a
 * segment id and one Pid word, and hands that to a decision that touches no shared memory itself.
 * The check used during a stop starts from the same decision and reads the service's own words
 * only if it found no loss. Separately, the process's open descriptors are searched for the lock
 * file.
 */
#include "service_watch.h"

#include <unistd.h>

#include <filesystem>

#include "protocol/decisions.h"

namespace splinkctl {

ServiceFinding judge_service(const ServiceBaseline& base, const ServiceLook& look) {
  using std::to_string;
  // Tested before the comparison below, because -1 also differs from a recorded id and would be
  // reported as a replacement.
  if (look.shm_id < 0) return {ServiceVerdict::kSegmentGone, "no segment under the key any more"};
  if (look.shm_id != base.shm_id) {
    return {ServiceVerdict::kSegmentReplaced, "the segment under the key is now shm id " +
                                                  to_string(look.shm_id) + ", was " +
                                                  to_string(base.shm_id)};
  }
  // An empty record_pid means the word was not read, which is no evidence of a reset, so the
  // verdict stays kSame.
  if (base.handle > 0 && look.record_pid && *look.record_pid != base.pid) {
    return {ServiceVerdict::kHandleReset,
            "the record of handle " + to_string(base.handle) + " names pid " +
                to_string(*look.record_pid) + ", not this process (" + to_string(base.pid) +
                "): the relay service started again on this segment, or the handle was released"};
  }
  return {};
}

const char* verdict_name(ServiceVerdict verdict) {
  // In the order of ServiceVerdict.
  static constexpr const char* kNames[] = {"same",           "segment_gone", "segment_replaced",
                                           "relay_unusable", "handle_reset", "relay_stopped"};
  return kNames[static_cast<int>(verdict)];
}

ServiceWatch::ServiceWatch(int handle)
    : baseline_{probe::find_segment(), handle, static_cast<int>(getpid())} {}

namespace {

// The segment under the key and the watch's handle's Pid word. Only the words
// needed are read (each once, as every side reads it), never the exchange
// area that this process's own calls are writing meanwhile.
ServiceLook look_at(const probe::SegmentView& view, int handle) {
  ServiceLook look{view.shm_id(), {}};
  // Handles count from 1 and Records from 0: handle 1 reads Records[0], and handle 0 would index
  // before the array.
  if (view.attached() && handle >= 1 && handle <= SPLINK_MAX_HANDLE)
    look.record_pid = probe::load(view.region()->Records[handle - 1].Pid);
  return look;
}

}  // namespace

ServiceFinding ServiceWatch::look() const {
  probe::SegmentView view;
  return judge_service(baseline_, look_at(view, baseline_.handle));
}

ServiceFinding ServiceWatch::stopped_meanwhile() const {
  probe::SegmentView view;
  ServiceFinding lost = judge_service(baseline_, look_at(view, baseline_.handle));
  // Without an attached view there are no words to read, so the finding so far stands, even if it
  // is kSame.
  if (lost.lost() || !view.attached()) return lost;
  const SharedRegion& region = *view.region();
  std::int32_t sp_count = probe::load(region.SpCount);
  std::int32_t service_pid = probe::load(region.ServicePid);
  // Both conditions must hold: a live ServicePid with no SP ready does not count as stopped.
  if (splink::protocol::readiness(sp_count, probe::load(region.ResetInProgress)) ==
          splink::protocol::Readiness::kNoSp &&
      probe::pid_status(service_pid) != probe::PidStatus::kAlive) {
    return {ServiceVerdict::kRelayStopped,
            "the relay service stopped meanwhile (SpCount " + std::to_string(sp_count) +
                ", ServicePid " + std::to_string(service_pid) + " not a live process)"};
  }
  return {};
}

bool process_holds_lock(const std::string& lock_path) {
  namespace fs = std::filesystem;
  // The lock's path as descriptor links show it: its directory resolved.
  std::string resolved = lock_path;
  std::error_code error;
  if (auto slash = lock_path.rfind('/'); slash != std::string::npos) {
    // Only the directory is resolved, so this works even when the lock file itself is gone. For
    // "/a/b/lock" with /a/b linking to /c, resolved becomes "/c/lock".
    fs::path dir = fs::canonical(slash == 0 ? "/" : lock_path.substr(0, slash), error);
    if (!error) resolved = dir.string() + lock_path.substr(slash);
  }
  // Opening the directory sets error anew, so a failed canonical() above does not prevent the
  // scan.
  fs::directory_iterator fd("/proc/self/fd", error);
  for (; !error && fd != fs::directory_iterator(); fd.increment(error)) {
    std::string target = fs::read_symlink(fd->path(), error).string();
    if (error) {
      // Left set, the error would end the loop at one unreadable link and leave later descriptors
      // unchecked.
      error.clear();
      continue;
    }
    if (probe::link_names_path(target, resolved) || probe::link_names_path(target, lock_path)) {
      return true;
    }
  }
  return false;
}

}  // namespace splinkctl
