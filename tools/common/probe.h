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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/words.h"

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

// One read of a word of the live segment, as every side reads it.
using splink::protocol::load;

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

// The end of the time a look at /proc may take. A walk that meets it stops
// and reports itself incomplete: another user's FUSE mount or a process with
// 65,000 mappings must not hold a look up for longer than its caller allows.
class Deadline {
 public:
  using Clock = double (*)();  // seconds on a clock that never steps back
  static double monotonic_seconds();
  static Deadline never() { return Deadline(1e300, monotonic_seconds); }
  static Deadline after(double seconds, Clock clock = monotonic_seconds) {
    return Deadline(clock() + seconds, clock);
  }
  bool passed() const { return clock_() >= at_; }
  // The earlier of this deadline and `seconds` from now, on the same clock.
  Deadline within(double seconds) const {
    return Deadline(std::min(at_, clock_() + seconds), clock_);
  }

 private:
  Deadline(double at, Clock clock) : at_(at), clock_(clock) {}
  double at_;
  Clock clock_;
};

// A set of pids found by walking /proc, and whether the walk could read every
// process it listed. When `complete` is false a pid missing from `pids` may
// still be there: say "unknown", never "none". `timed_out` says the
// deadline ended the walk (then `complete` is false too).
struct PidScan {
  std::vector<int> pids;
  bool complete = true;
  bool timed_out = false;
};

// Whether the text of a /proc/PID/maps file holds a mapping of the segment
// with shm id `shm_id` and key `key` (protocol/maps_line.h states the rule).
bool maps_include_segment(std::string_view maps_text, int shm_id, key_t key = SPLINK_SHM_KEY);

// Reads a file line by line through a fixed buffer, so that a file of any
// size costs the same memory. A line longer than the buffer comes in pieces
// of the buffer's size, the first flagged by truncated().
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; false at the end or on a read error.
  bool next(std::string_view& line);
  bool truncated() const { return truncated_; }
  int error() const { return error_; }

 private:
  bool fill();
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false, skipping_ = false, truncated_ = false;
  int error_ = 0;
};

enum class MapsLook { kFound, kNotFound, kUnreadable, kVanished, kTimedOut };

// Streams a maps file and stops at the first mapping of the segment with shm
// id `shm_id` and key `key`.
MapsLook maps_file_includes_segment(const std::string& maps_path, int shm_id,
                                    const Deadline& deadline, key_t key = SPLINK_SHM_KEY);

// The processes of this IPC namespace whose mappings include the segment
// with shm id `shm_id` and key `key` (ids repeat across namespaces;
// /proc/PID/ns/ipc tells them apart where the kernel provides it). Walks
// every process: for tests and tools that must find unnamed attachers;
// status looks only at named pids.
PidScan segment_attachers(int shm_id, const std::string& proc_root = kProcRoot,
                          const Deadline& deadline = Deadline::never(), key_t key = SPLINK_SHM_KEY);

// The same look, at the listed pids only (those the segment names).
PidScan segment_attachers_among(int shm_id, const std::vector<int>& pids, const Deadline& deadline,
                                const std::string& proc_root = kProcRoot,
                                key_t key = SPLINK_SHM_KEY);

// The segment's attach count (shm_nattch of IPC_STAT), or nullopt.
std::optional<long> segment_attach_count(int shm_id);

// The entries of `proc_root` that name processes (all digits), in ascending order.
std::vector<int> list_pids(const std::string& proc_root = kProcRoot);

// ---------------------------------------------------------------------------
// The lock file.

// Whether the lock directory is root's alone. The lock is a file created
// exclusively in it: whoever else may create or remove files there holds
// every call off at will, or removes a held lock and breaks the mutual
// exclusion (a directory left to anyone on a host without the tmpfiles
// entry, where /run/lock is 1777).
struct DirectoryTrust {
  enum class Verdict {
    kRootsAlone,
    kNotOwnedByRoot,     // the directory (after a symbolic link at its path)
    kWritableByOthers,   // group or others may write it (the sticky bit does not help:
                         // they may create the lock file)
    kLinkNotRootOwned,   // the path is a symbolic link another user may replace
    kParentReplaceable,  // its parent is writable by group or others without the sticky
                         // bit: the directory itself may be renamed away and replaced
    kUnknown,            // missing or cannot be looked at
  };
  Verdict verdict = Verdict::kUnknown;
  uid_t owner = 0;   // of the directory, or of the link for kLinkNotRootOwned
  mode_t mode = 0;   // of the directory, or of the parent for kParentReplaceable
  std::string path;  // the directory, or its parent for kParentReplaceable
};

// Looks at `directory` (its path, the directory it names, and its parent).
DirectoryTrust directory_trust(const std::string& directory);
// "is owned by uid 1000, not root", "may be written by group or others (mode
// 1777)", ...; empty for kRootsAlone and kUnknown.
std::string describe_distrust(const DirectoryTrust& trust);

struct LockInfo {
  bool present = false;
  int error = 0;  // errno of a stat that failed other than with ENOENT
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner_uid = 0;              // whoever created it (the library records no owner)
  std::optional<int> mount_id;      // the mount it was found on, as fdinfo's mnt_id names it
  std::int64_t change_time_ns = 0;  // st_ctim: set when the file was created, not settable
  double age_seconds = 0;           // now minus the change time
  // Whether the descriptors of the processes were looked at at all: only a
  // lock older than the minimum age is worth the walk.
  bool holders_looked = false;
  // Pids found with the file open by credentials that could have created
  // it, and whether the descriptor table of every such process could be
  // read in time. Found
  // holders prove the lock is held; only a complete walk proves nobody does.
  std::vector<int> holders_found;
  bool holders_complete = true;
  bool holders_timed_out = false;
  // Pids with the file open whose effective and file-system uid both differ
  // from its owner: readers (the file is 0644), never the taker of the lock.
  std::vector<int> foreign_readers;
  // The holders as an operator may be told them: nullopt (unknown) unless the
  // walk was made and complete, never a guess.
  std::optional<std::vector<int>> holders() const {
    if (!present) return std::vector<int>{};
    if (!holders_looked || !holders_complete) return std::nullopt;
    return holders_found;
  }
  bool directory_exists = false;
  bool directory_writable = false;  // effective ids: could a lock be taken here
  DirectoryTrust directory_trust{};
  // The file system of the directory (statvfs), as root sees it: no inode
  // left means no file can be created there, not even the empty lock file.
  bool no_free_inodes = false;
  bool no_free_space = false;
};

inline constexpr double kStaleAfterSeconds = 10;

// Stats the lock file (without following a symlink at the path) and its
// directory; looks at no process.
LockInfo stat_lock(const std::string& path = SPLINK_LOCK_PATH);

// Walks the descriptor tables of the processes that could have created the
// file `lock` describes for ones open on it, until `deadline`; fills the
// holder fields of `lock` (descriptor_holders tells the walk).
void find_lock_holders(LockInfo& lock, const std::string& path, const Deadline& deadline,
                       const std::string& proc_root = kProcRoot);

// Whether the lock file is old enough to look for its holders: the walk of
// every process's descriptors is made only for a lock that may be stale,
// never for one a call in progress holds.
bool lock_needs_walk(const LockInfo& lock, double min_age_seconds = kStaleAfterSeconds);
// find_lock_holders on SPLINK_LOCK_PATH when lock_needs_walk holds.
void find_holders_if_old(LockInfo& lock, double min_age_seconds, const Deadline& deadline);

// stat_lock and find_lock_holders in one.
LockInfo probe_lock(const std::string& path = SPLINK_LOCK_PATH,
                    const std::string& proc_root = kProcRoot,
                    const Deadline& deadline = Deadline::never());

// Stale: present, older than `min_age_seconds`, held open by nobody. False
// when absent, young or a holder was found; nullopt when nobody was found
// but the walk was not made or not complete.
std::optional<bool> lock_is_stale(const LockInfo& lock,
                                  double min_age_seconds = kStaleAfterSeconds);

// Whether two looks saw the same file: both present with the same device,
// inode and change time. A file removed and created anew in between differs.
bool same_lock_file(const LockInfo& a, const LockInfo& b);

// What the kernel tells of one open descriptor in /proc/PID/task/TID/fdinfo/N:
// the mount it was opened through and (kernels from 5.14) the inode. Read
// from that text only, never by a stat() through the descriptor, which
// would wait on a file system that stopped answering.
struct FdInfo {
  std::optional<int> mount_id;
  std::optional<std::uint64_t> inode;
};
FdInfo parse_fdinfo(std::string_view text);

// The effective and file-system uid from the text of /proc/PID/task/TID/status.
struct TaskUids {
  uid_t effective = 0;
  uid_t filesystem = 0;
};
std::optional<TaskUids> parse_status_uids(std::string_view text);

// The device (major:minor) of mount `mount_id` in the text of a mountinfo file.
std::optional<dev_t> mount_device(std::string_view mountinfo_text, int mount_id);

// What a walk found: the pids holding the file with credentials that could
// have created it, and those that hold it with other credentials.
struct HolderScan {
  std::vector<int> holders;
  std::vector<int> foreign_readers;
  bool complete = true;
  bool timed_out = false;
};

// Whether two tasks share one descriptor table: true, false, or nullopt
// when it cannot be told.
using SameTable = std::function<std::optional<bool>(int tid_a, int tid_b)>;
// The kernel's answer (kcmp KCMP_FILES), for tasks of this pid namespace.
std::optional<bool> same_descriptor_table(int tid_a, int tid_b);

// How long the look for foreign readers may take, within the walk's
// deadline: they are told to an operator and decide nothing.
inline constexpr double kReaderLookSeconds = 1;

// The walk of find_lock_holders, in two parts:
//  - The holders. Before any descriptor is read, a process none of whose
//    tasks has the owner's effective or file-system uid is set aside: it
//    could not have created the file, and another user's thousands of
//    threads or descriptors must not spend the walk's time. Of the others,
//    each descriptor table is walked once (/proc/PID/task/TID/fd): the
//    threads of a process share one table, which `same_table` tells (the
//    kernel's kcmp for the real /proc; without an answer each task is
//    walked). The leader's table comes first; a leader that exited has an
//    empty one, and then the first live thread's table is walked, which the
//    others share. A task with a table of its own (a thread that unshared
//    it) is walked too. Only this part decides `complete` and `timed_out`.
//  - The foreign readers: the set-aside processes with the file open, within
//    kReaderLookSeconds of the rest of the deadline.
HolderScan descriptor_holders(const LockInfo& lock, std::string_view file_name,
                              const Deadline& deadline, const std::string& proc_root = kProcRoot,
                              SameTable same_table = {});

// Whether a descriptor's link target (from readlink on /proc/PID/fd/N) may
// name a file called `file_name`: a path ending in that name, also once
// unlinked (" (deleted)" appended); never a socket, pipe or anonymous inode.
bool link_may_name(std::string_view target, std::string_view file_name);

// Whether a descriptor's link target names exactly the file at `path` (as
// the kernel spells paths: symlinks resolved), also once unlinked.
bool link_names_path(std::string_view target, std::string_view path);

// Whether /proc hides other users' processes from us entirely (hidepid=2 or
// "invisible", for a caller without root), read from the text of
// /proc/self/mountinfo. Then a walk of /proc cannot be complete.
bool mountinfo_hides_processes(std::string_view mountinfo_text, const std::string& proc_root);

}  // namespace probe

#endif
