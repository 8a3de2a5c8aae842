// Whether the segment a watch (events, heartbeat) works on is still the one
// of its open: the library's waits loop on the segment they attached, which
// a relay service that went away or restarted serves no more. The main
// thread looks once per event look, at the segment's id only.
#ifndef SPLINKCTL_SERVICE_WATCH_H
#define SPLINKCTL_SERVICE_WATCH_H

#include <cstdint>
#include <optional>
#include <string>

#include "probe.h"

namespace splinkctl {

// What a watch saw right after its open.
struct ServiceBaseline {
  int shm_id = -1;  // the segment under the key
  int handle = 0;   // the watch's handle, 1 to 255; 0: none to check
  int pid = 0;      // this process, which the handle's record names
};

// One look: the segment under the key now; -1 when there is none.
struct ServiceLook {
  int shm_id = -1;
  // The Pid word of the watch's handle's record, when the segment could be read.
  std::optional<std::int32_t> record_pid;
};

// Whether the relay service of the open is lost. Only the segment, the
// watch's own handle and the library's own answers count: a relay service
// that restarts makes a new segment, or (started again after it was
// killed, on the segment it left) clears the records, so the handle's record
// no longer names this process and the library refuses the handle from then
// on; one that cannot be reached makes the library return RC_SYSTEM_ERROR
// or RC_TIMEOUT. The words the service writes (ServicePid
// above all) are anyone's to forge, so a watch never ends on them: the
// library decides at its next call whom it may signal.
enum class ServiceVerdict {
  kSame,             // the watch goes on
  kSegmentGone,      // no segment under the key
  kSegmentReplaced,  // another segment under the key (a restart)
  kRelayUnusable,    // the library could not reach the relay service for a while
  kHandleReset,      // the handle's record no longer names this process
  kRelayStopped,     // during a stop: no SP ready and no live relay process
};

struct ServiceFinding {
  ServiceVerdict verdict = ServiceVerdict::kSame;
  std::string seen;  // what was seen, for the end line; empty for kSame
  bool lost() const { return verdict != ServiceVerdict::kSame; }
  // The segment is still the one of the open and its relay service there:
  // the handle is deregistered and closed, whatever ended the watch.
  bool segment_ours() const {
    return verdict == ServiceVerdict::kSame || verdict == ServiceVerdict::kRelayUnusable;
  }
  // The handle is no longer this process's: nothing to deregister or close.
};

// The decision on one look.
ServiceFinding judge_service(const ServiceBaseline& baseline, const ServiceLook& look);

// "segment_gone", "segment_replaced", "relay_unusable": for JSON.
const char* verdict_name(ServiceVerdict verdict);

// Attaches the segment read-only and takes the baseline (right after the open).
class ServiceWatch {
 public:
  explicit ServiceWatch(int handle);
  ServiceFinding look() const;
  // For a stop only: whether the relay service is gone for good, so that a
  // withdrawal or close would only sit out the library's readiness wait.
  // Lost as look() says, or stopped: the segment says no SP is ready and
  // its ServicePid names no live process. A watch never ends on this (the
  // words are anyone's to write); a stop that is leaving anyway does not
  // wait on it.
  ServiceFinding stopped_meanwhile() const;

 private:
  ServiceBaseline baseline_;
};

// Whether this process has a descriptor on the lock file (also unlinked):
// one of its threads is in a call that holds it, and leaving would leave it.
bool process_holds_lock(const std::string& lock_path = SPLINK_LOCK_PATH);

}  // namespace splinkctl

#endif
