/*
 * Compares a fresh look at the shared segment with what was seen when the watch began, and names
 * the first difference. The watch attaches once and keeps its baseline; each look reads the
 * current words and passes them to a decision function that touches no shared memory itself. A
 * separate check goes through this process's own descriptors to tell whether it has the lock file
 * open.
 */
#include "service_watch.h"

#include <unistd.h>

#include <filesystem>

namespace splinkctl {

// The order matters. Once the segment is gone or replaced, words read through the old attachment
// say nothing about the new one, so the id is judged before them. The pid is compared with the
// baseline before its liveness, so a changed pid is reported as changed even when the new process
// is dead too.
ServiceFinding judge_service(const ServiceBaseline& base, const ServiceLook& look) {
  using std::to_string;
  if (look.shm_id < 0) return {ServiceVerdict::kSegmentGone, "no segment under the key any more"};
  if (look.shm_id != base.shm_id) {
    return {ServiceVerdict::kSegmentReplaced, "the segment under the key is now shm id " +
                                                  to_string(look.shm_id) + ", was " +
                                                  to_string(base.shm_id)};
  }
  if (look.service_pid != base.service_pid) {
    return {ServiceVerdict::kServicePidChanged, "ServicePid is now " + to_string(look.service_pid) +
                                                    ", was " + to_string(base.service_pid)};
  }
  if (look.service_pid_status == probe::PidStatus::kNotAPid) {
    return {ServiceVerdict::kServiceNotAPid,
            "ServicePid " + to_string(look.service_pid) + " names no process"};
  }
  if (look.service_pid_status == probe::PidStatus::kGone) {
    return {ServiceVerdict::kServiceDead,
            "the relay service (pid " + to_string(look.service_pid) + ") is gone"};
  }
  std::string handle = "handle " + to_string(base.handle);
  if (!look.handle_in_range) {
    return {ServiceVerdict::kHandleOutOfRange,
            handle + " is outside 1.." + to_string(SPLINK_MAX_HANDLE)};
  }
  if (look.record_pid != base.own_pid || look.slot_free != 0) {
    return {ServiceVerdict::kHandleNotOurs, handle + " is no longer ours (its Pid is " +
                                                to_string(look.record_pid) + ", its Free " +
                                                to_string(look.slot_free) + ")"};
  }
  return {};
}

const char* verdict_name(ServiceVerdict verdict) {
  // In the order of ServiceVerdict.
  static constexpr const char* kNames[] = {"same",
                                           "segment-gone",
                                           "segment-replaced",
                                           "service-pid-changed",
                                           "service-pid-invalid",
                                           "service-dead",
                                           "handle-out-of-range",
                                           "handle-not-ours"};
  // The verdict's number is the index, so a new verdict needs its name at the same position in the
  // list.
  return kNames[static_cast<int>(verdict)];
}

// view_ is declared before baseline_, so it is already constructed when its shm_id() is read here.
ServiceWatch::ServiceWatch(int handle)
    : baseline_{view_.shm_id(), -1, handle, static_cast<std::int32_t>(getpid())} {
  if (view_.attached()) baseline_.service_pid = probe::load(view_.region()->ServicePid);
}

ServiceFinding ServiceWatch::look() const {
  const int handle = baseline_.handle;
  // A segment that could not be attached at the start: only its id can be
  // compared, and the other words are taken as seen then.
  ServiceLook look{probe::find_segment(),    baseline_.service_pid,
                   probe::PidStatus::kAlive, handle >= 1 && handle <= SPLINK_MAX_HANDLE,
                   baseline_.own_pid,        0};
  if (view_.attached()) {
    const SharedRegion* region = view_.region();
    look.service_pid = probe::load(region->ServicePid);
    look.service_pid_status = probe::pid_status(look.service_pid);
    bool in_range = look.handle_in_range;
    // Records counts from 0 while Slots is indexed by the handle itself: handle 3 reads Records[2]
    // and Slots[3].
    look.record_pid = in_range ? probe::load(region->Records[handle - 1].Pid) : -1;
    look.slot_free = in_range ? probe::load(region->Slots[handle].Free) : -1;
  }
  return judge_service(baseline_, look);
}

bool process_holds_lock(const std::string& lock_path) {
  namespace fs = std::filesystem;
  // The lock's path as descriptor links show it: its directory resolved.
  std::string resolved = lock_path;
  std::error_code error;
  if (auto slash = lock_path.rfind('/'); slash != std::string::npos) {
    // Only the directory is resolved, since the lock file itself may already be unlinked; if that
    // fails, the path stays as given.
    fs::path dir = fs::canonical(slash == 0 ? "/" : lock_path.substr(0, slash), error);
    if (!error) resolved = dir.string() + lock_path.substr(slash);
  }
  fs::directory_iterator fd("/proc/self/fd", error);
  for (; !error && fd != fs::directory_iterator(); fd.increment(error)) {
    std::string target = fs::read_symlink(fd->path(), error).string();
    // A descriptor may close between the listing and this read. The error is cleared because, left
    // set, it would end the loop.
    if (error) {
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
