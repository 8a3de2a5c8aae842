#include "service_watch.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace splinkctl {
namespace {

std::string pid_text(std::int32_t pid) { return std::to_string(pid); }

ServiceFinding found(ServiceVerdict verdict, std::string seen) {
  return {verdict, std::move(seen)};
}

ServiceFinding judge_segment(const ServiceBaseline& base, const ServiceLook& look) {
  if (look.shm_id < 0)
    return found(ServiceVerdict::kSegmentGone, "no segment under the key any more");
  if (look.shm_id != base.shm_id) {
    return found(ServiceVerdict::kSegmentReplaced, "the segment under the key is now shm id " +
                                                       std::to_string(look.shm_id) + ", was " +
                                                       std::to_string(base.shm_id));
  }
  return {};
}

ServiceFinding judge_service_pid(const ServiceBaseline& base, const ServiceLook& look) {
  if (look.service_pid != base.service_pid) {
    return found(
        ServiceVerdict::kServicePidChanged,
        "ServicePid is now " + pid_text(look.service_pid) + ", was " + pid_text(base.service_pid));
  }
  switch (look.service_pid_status) {
    case probe::PidStatus::kNotAPid:
      return found(ServiceVerdict::kServiceNotAPid,
                   "ServicePid " + pid_text(look.service_pid) + " names no process");
    case probe::PidStatus::kGone:
      return found(ServiceVerdict::kServiceDead,
                   "the relay service (pid " + pid_text(look.service_pid) + ") is gone");
    case probe::PidStatus::kAlive:
      break;
  }
  return {};
}

ServiceFinding judge_handle(const ServiceBaseline& base, const ServiceLook& look) {
  if (!look.handle_in_range) {
    return found(ServiceVerdict::kHandleOutOfRange, "handle " + std::to_string(base.handle) +
                                                        " is outside 1.." +
                                                        std::to_string(SPLINK_MAX_HANDLE));
  }
  if (look.record_pid != base.own_pid || look.slot_free != 0) {
    return found(ServiceVerdict::kHandleNotOurs,
                 "handle " + std::to_string(base.handle) + " is no longer ours (its Pid is " +
                     pid_text(look.record_pid) + ", its Free " + pid_text(look.slot_free) + ")");
  }
  return {};
}

bool handle_in_range(int handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }

}  // namespace

ServiceFinding judge_service(const ServiceBaseline& base, const ServiceLook& look) {
  for (auto judge : {judge_segment, judge_service_pid, judge_handle}) {
    ServiceFinding finding = judge(base, look);
    if (finding.lost()) return finding;
  }
  return {};
}

const char* verdict_name(ServiceVerdict verdict) {
  switch (verdict) {
    case ServiceVerdict::kSame:
      return "same";
    case ServiceVerdict::kSegmentGone:
      return "segment-gone";
    case ServiceVerdict::kSegmentReplaced:
      return "segment-replaced";
    case ServiceVerdict::kServicePidChanged:
      return "service-pid-changed";
    case ServiceVerdict::kServiceNotAPid:
      return "service-pid-invalid";
    case ServiceVerdict::kServiceDead:
      return "service-dead";
    case ServiceVerdict::kHandleOutOfRange:
      return "handle-out-of-range";
    case ServiceVerdict::kHandleNotOurs:
      return "handle-not-ours";
  }
  return "?";
}

ServiceWatch::ServiceWatch(int handle) {
  baseline_.shm_id = view_.shm_id();
  baseline_.handle = handle;
  baseline_.own_pid = static_cast<std::int32_t>(getpid());
  if (view_.attached()) baseline_.service_pid = probe::load(view_.region()->ServicePid);
}

ServiceLook ServiceWatch::take_look() const {
  ServiceLook look;
  look.shm_id = probe::find_segment();
  // A segment that could not be attached at the start: only its id can
  // be compared, and the other words are taken as seen then.
  if (!view_.attached()) {
    look.service_pid = baseline_.service_pid;
    look.service_pid_status = probe::PidStatus::kAlive;
    look.handle_in_range = handle_in_range(baseline_.handle);
    look.record_pid = baseline_.own_pid;
    look.slot_free = 0;
    return look;
  }
  const SharedRegion* region = view_.region();
  look.service_pid = probe::load(region->ServicePid);
  look.service_pid_status = probe::pid_status(look.service_pid);
  look.handle_in_range = handle_in_range(baseline_.handle);
  if (look.handle_in_range) {
    look.record_pid = probe::load(region->Records[baseline_.handle - 1].Pid);
    look.slot_free = probe::load(region->Slots[baseline_.handle].Free);
  }
  return look;
}

ServiceFinding ServiceWatch::look() const { return judge_service(baseline_, take_look()); }

namespace {

// The lock's path as descriptor links show it: its directory resolved.
std::string resolved_lock_path(const std::string& lock_path) {
  auto slash = lock_path.rfind('/');
  if (slash == std::string::npos) return lock_path;
  char resolved[PATH_MAX];
  std::string dir = lock_path.substr(0, slash);
  if (realpath(dir.empty() ? "/" : dir.c_str(), resolved) == nullptr) return lock_path;
  return std::string(resolved) + lock_path.substr(slash);
}

}  // namespace

bool process_holds_lock(const std::string& lock_path) {
  const std::string resolved = resolved_lock_path(lock_path);
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool holds = false;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string_view text(target, static_cast<size_t>(length));
    if (probe::link_names_path(text, resolved) || probe::link_names_path(text, lock_path)) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

std::string service_lost_text(const ServiceFinding& service, bool lock_left,
                              const std::string& withdrawal) {
  if (!service.lost()) return {};
  std::string text = "; relay service lost: " + service.seen + "; " + withdrawal +
                     " and the handle not closed (not ours any more)";
  if (lock_left) {
    text +=
        "; this process still had the lock file open: it is left behind for "
        "`splinkctl recover`";
  }
  return text;
}

}  // namespace splinkctl
