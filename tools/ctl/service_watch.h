// Whether the relay service a watch (events, heartbeat) talks to is still
// the one of its open: the library's waits loop on the segment they attached,
// which a relay service that went away or restarted serves no more. The
// main thread looks once per event look, read-only. Every word read is
// outside input: the handle is range-checked before it indexes, and
// ServicePid only looked at with kill(pid, 0).
#ifndef SPLINKCTL_SERVICE_WATCH_H
#define SPLINKCTL_SERVICE_WATCH_H

#include <cstdint>
#include <string>

#include "probe.h"

namespace splinkctl {

// What a watch saw right after its open.
struct ServiceBaseline {
  int shm_id = -1;                // the segment under the key
  std::int32_t service_pid = -1;  // its ServicePid
  int handle = 0;                 // the watch's handle
  std::int32_t own_pid = -1;      // this process
};

// One look. The handle's words are read only when it is in range.
struct ServiceLook {
  int shm_id = -1;  // find_segment now; -1 when there is none
  std::int32_t service_pid = -1;
  probe::PidStatus service_pid_status = probe::PidStatus::kNotAPid;
  bool handle_in_range = false;
  std::int32_t record_pid = -1;  // the handle's record's Pid
  std::int32_t slot_free = -1;   // the handle's slot's Free
};

enum class ServiceVerdict {
  kSame,               // the watch goes on
  kSegmentGone,        // no segment under the key
  kSegmentReplaced,    // another segment under the key (a restart)
  kServicePidChanged,  // ServicePid differs from the one seen after the open
  kServiceNotAPid,     // ServicePid names no process (0 or negative)
  kServiceDead,        // ServicePid names no live process
  kHandleOutOfRange,   // the handle cannot index the segment's tables
  kHandleNotOurs,      // its record names another process, or the handle is free
};

struct ServiceFinding {
  ServiceVerdict verdict = ServiceVerdict::kSame;
  std::string seen;  // what was seen, for the end line; empty for kSame
  bool lost() const { return verdict != ServiceVerdict::kSame; }
};

// The decision on one look, first fault first: the segment, then the
// service's pid, then the handle.
ServiceFinding judge_service(const ServiceBaseline& baseline, const ServiceLook& look);

// "segment-gone", "service-pid-changed", ...: for JSON.
const char* verdict_name(ServiceVerdict verdict);

// Attaches the segment read-only and takes the baseline (right after the open).
class ServiceWatch {
 public:
  explicit ServiceWatch(int handle);
  ServiceFinding look() const;

 private:
  probe::SegmentView view_;
  ServiceBaseline baseline_;
};

// Whether this process has a descriptor on the lock file (also unlinked):
// one of its threads is in a call that holds it, and leaving would leave it.
bool process_holds_lock(const std::string& lock_path = SPLINK_LOCK_PATH);

}  // namespace splinkctl

#endif
