// A read-only probe of the relay service's shared state: the segment, the
// processes named in it, who has it attached, and the lock file with the
// processes that hold it open. Nothing here creates, writes or locks
// anything: an operator must be able to look exactly when the lock is stuck
// or the relay service is gone.
//
// Every word of a snapshot is outside input (any local process may write the
// segment): callers check it before it indexes, sizes or names a process.
#ifndef SPLINK_TOOLS_PROBE_H
#define SPLINK_TOOLS_PROBE_H

#include <splink.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

inline constexpr const char* kProcRoot = "/proc";

// ---------------------------------------------------------------------------
// The segment.

enum class SegmentStatus {
  kOk,        // attached read-only and copied
  kMissing,   // no segment under the key (shmget ENOENT)
  kUnusable,  // a segment exists but cannot be read (too small, no permission...)
};

struct SegmentSnapshot {
  SegmentStatus status = SegmentStatus::kMissing;
  int shm_id = -1;                       // the id shmget returned, when there is a segment
  int error = 0;                         // errno of the failed shmget/shmat, for kUnusable
  std::unique_ptr<SharedRegion> region;  // the copy, for kOk
};

// Looks the segment up without IPC_CREAT (a missing segment stays missing),
// attaches it read-only, copies it word by word and detaches.
SegmentSnapshot snapshot_segment(key_t key = SPLINK_SHM_KEY);

// Looks the segment up without IPC_CREAT: its id, or -1 (errno set).
int find_segment(key_t key = SPLINK_SHM_KEY);

// The segment attached read-only for as long as the view lives, for a
// watcher that samples a few words often (a snapshot copies all 86 KB).
// Never creates the segment.
class SegmentView {
 public:
  explicit SegmentView(key_t key = SPLINK_SHM_KEY);
  ~SegmentView();
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  bool attached() const { return region_ != nullptr; }
  int shm_id() const { return shm_id_; }
  // Read each word through load(): it is written by others at any time.
  const SharedRegion* region() const { return region_; }

 private:
  int shm_id_ = -1;
  const SharedRegion* region_ = nullptr;
};

// One aligned 32-bit read of a word of the live segment.
inline std::int32_t load(const std::int32_t& word) {
  return *static_cast<const volatile std::int32_t*>(&word);
}

// One line for a snapshot that is not kOk ("no relay-service segment: ...").
std::string describe_failure(const SegmentSnapshot& snapshot);

// ---------------------------------------------------------------------------
// Processes.

enum class PidStatus {
  kAlive,    // kill(pid, 0) succeeded or failed with EPERM: the process exists
  kGone,     // ESRCH: no such process in this pid namespace
  kNotAPid,  // 0 or negative: names no process (never passed to kill)
};

// Whether the segment word `pid` names a live process. Never signals: only
// kill(pid, 0), and only for pid > 0 (0 and -1 would name process groups).
PidStatus pid_status(std::int32_t pid);

// A set of pids found by walking /proc, and whether the walk could read every
// process it listed. When `complete` is false a pid missing from `pids` may
// still be there: say "unknown", never "none".
struct PidScan {
  std::vector<int> pids;
  bool complete = true;
};

// A System V shared-memory mapping from a line of /proc/PID/maps: the kernel
// names it "/SYSV" followed by the key in 8 hex digits and puts the shm id in
// the inode column.
struct SysvMapping {
  std::uint32_t key = 0;
  long shm_id = -1;
};
std::optional<SysvMapping> parse_sysv_mapping(std::string_view maps_line);

// Whether the text of a /proc/PID/maps file holds a mapping of shm id `shm_id`.
bool maps_include_segment(std::string_view maps_text, int shm_id);

// The processes of this IPC namespace whose mappings include shm id
// `shm_id` (ids repeat across namespaces; /proc/PID/ns/ipc tells them apart
// where the kernel provides it).
PidScan segment_attachers(int shm_id, const std::string& proc_root = kProcRoot);

// The entries of `proc_root` that name processes (all digits), in ascending order.
std::vector<int> list_pids(const std::string& proc_root = kProcRoot);

// ---------------------------------------------------------------------------
// The lock file.

struct LockInfo {
  bool present = false;
  int error = 0;  // errno of a stat that failed other than with ENOENT
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t change_time_ns = 0;  // st_ctim: set when the file was created, not settable
  double age_seconds = 0;           // now minus the change time
  // Pids found with the file open, and whether every process's descriptors
  // could be read. Found holders prove the lock is held; only a complete
  // walk proves that nobody holds it.
  std::vector<int> holders_found;
  bool holders_complete = true;
  // The holders as an operator may be told them: nullopt (unknown) unless the
  // walk was complete, never a guess.
  std::optional<std::vector<int>> holders() const {
    if (!holders_complete) return std::nullopt;
    return holders_found;
  }
  bool directory_exists = false;
  bool directory_writable = false;  // effective ids: could a lock be taken here
};

inline constexpr double kStaleAfterSeconds = 10;

// Stats the lock file (without following a symlink at the path) and its
// directory, and walks /proc/*/fd for descriptors open on the same file.
LockInfo probe_lock(const std::string& path = SPLINK_LOCK_PATH,
                    const std::string& proc_root = kProcRoot);

// Stale: present, held open by nobody, older than `min_age_seconds`. False
// when absent or a holder was found; nullopt when nobody was found but not
// every process could be read.
std::optional<bool> lock_is_stale(const LockInfo& lock,
                                  double min_age_seconds = kStaleAfterSeconds);

// Whether two looks saw the same file: both present with the same device,
// inode and change time. A file removed and created anew in between differs.
bool same_lock_file(const LockInfo& a, const LockInfo& b);

// The processes with a descriptor open on the file with this device and
// inode. Only descriptors whose link names a file called `file_name` are
// stat()ed, so the walk never waits on unrelated (e.g. network) files.
PidScan descriptor_holders(dev_t device, ino_t inode, std::string_view file_name,
                           const std::string& proc_root = kProcRoot);

// Whether a descriptor's link target (from readlink on /proc/PID/fd/N) may
// name a file called `file_name`: a path ending in that name, also once
// unlinked (" (deleted)" appended); never a socket, pipe or anonymous inode.
bool link_may_name(std::string_view target, std::string_view file_name);

// Whether /proc hides other users' processes from us entirely (hidepid=2 or
// "invisible", for a caller without root), read from the text of
// /proc/self/mountinfo. Then a walk of /proc cannot be complete.
bool mountinfo_hides_processes(std::string_view mountinfo_text, const std::string& proc_root);

}  // namespace probe

#endif
