/*
 * Examines a shared-memory segment, the processes attached to it and a lock file from outside,
 * through system calls and the proc file system. Both process scans walk the same sorted pid list,
 * look at one process at a time and mark themselves incomplete when one cannot be examined. The
 * lock probe joins file metadata with such a scan, and the staleness verdict needs both. Many
 * helpers report failure through errno, so it must survive until the caller has read it.
 */
#include "probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace probe {
namespace {

// ---------------------------------------------------------------------------
// Small helpers over the OS, each handling EINTR and closing what it opened.

class Directory {
 public:
  // The error is meaningful only when the open failed; a successful opendir need not reset errno.
  explicit Directory(const std::string& path) : dir_(opendir(path.c_str())), error_(errno) {}
  ~Directory() {
    if (dir_ != nullptr) closedir(dir_);
  }
  // A copy would close the same stream a second time.
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return dirfd(dir_); }
  // The next entry's name, or nullptr at the end.
  const char* next() {
    // The name lives in storage owned by the stream and may be overwritten by the next readdir, so
    // use it before advancing.
    dirent* entry = readdir(dir_);
    return entry == nullptr ? nullptr : entry->d_name;
  }

 private:
  // Must stay declared before error_: members are initialised in declaration order, and opendir
  // has to run before errno is read.
  DIR* dir_;
  int error_;
};

// Reads a whole file; nullopt with errno set when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  // Reads until end of file rather than asking for a size first, because files under /proc usually
  // report a size of 0.
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and the scans use it to tell a vanished process from an
      // unreadable one.
      int saved = errno;
      close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The target of a symbolic link; nullopt with errno set when unreadable.
std::optional<std::string> read_link(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  // readlink writes no terminating NUL, so the returned count sets the length.
  return std::string(target, static_cast<std::size_t>(n));
}

std::optional<long> parse_decimal(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" stops early and is refused, as is a value too large
  // for long.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> parse_pid_name(std::string_view name) {
  // The digit test drops entries such as "self", and also "-5", which parse_decimal alone would
  // accept.
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto value = parse_decimal(name);
  // The upper bound keeps the narrowing to int exact; a name of "0" is refused because it is no
  // process.
  if (!value || *value <= 0 || *value > 0x7fffffff) return std::nullopt;
  return static_cast<int>(*value);
}

// Splits off the next field separated by spaces; `rest` keeps what follows.
std::string_view next_field(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find(' ');
  // From "00:01 42" this returns "00:01" and leaves " 42", whose leading space the next call
  // skips. With no space left, end is npos and substr takes all that remains.
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

// A process that vanished between the listing and the look is no finding;
// anything else that stops us reading it makes the scan incomplete.
bool process_vanished(int error) { return error == ENOENT || error == ESRCH; }

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/lock" would give an empty string instead of the root directory.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether one process has a descriptor open on the file; nullopt (errno set)
// when its descriptor table cannot be read.
std::optional<bool> process_holds(const std::string& fd_dir, dev_t device, ino_t inode,
                                  std::string_view lock_name) {
  Directory dir(fd_dir);
  if (!dir.is_open()) {
    // Puts back the error saved at the open, since the caller decides by errno whether the process
    // vanished.
    errno = dir.error();
    return std::nullopt;
  }
  while (const char* name = dir.next()) {
    // Skips the entries "." and "..", which are not descriptors.
    if (name[0] == '.') continue;
    char target[4096];
    ssize_t n = readlinkat(dir.fd(), name, target, sizeof target - 1);
    if (n <= 0) continue;  // closed meanwhile
    // The link text is only a first filter. Device and inode decide below, so another file of the
    // same name in a different directory is not taken for the lock.
    if (!link_may_name(std::string_view(target, static_cast<std::size_t>(n)), lock_name)) continue;
    struct stat st;
    // Flags of 0 follow the link, so the result describes the open file itself, even one that has
    // since been unlinked.
    if (fstatat(dir.fd(), name, &st, 0) != 0) continue;
    if (st.st_dev == device && st.st_ino == inode) return true;
  }
  return false;
}

std::int64_t to_ns(const timespec& t) {
  // Widened before multiplying, so the product is computed in 64 bits; 1 s and 500 ns give
  // 1000000500.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool procfs_hides_others(const std::string& proc_root) {
  // For an effective user of root the mount options are not consulted.
  if (geteuid() == 0) return false;
  auto mountinfo = read_file(proc_root + "/self/mountinfo");
  return mountinfo && mountinfo_hides_processes(*mountinfo, proc_root);
}

}  // namespace

// ---------------------------------------------------------------------------
// The segment.

int find_segment(key_t key) { return shmget(key, SPLINK_SHM_SIZE, 0); }

SegmentSnapshot snapshot_segment(key_t key) {
  SegmentSnapshot snapshot;
  int id = find_segment(key);
  if (id < 0) {
    // ENOENT means no segment has the key. Other errors mean that one may exist but is out of
    // reach, for example EACCES for missing permission or EINVAL for a segment smaller than the
    // size asked for.
    snapshot.status = errno == ENOENT ? SegmentStatus::kMissing : SegmentStatus::kUnusable;
    snapshot.error = errno;
    return snapshot;
  }
  snapshot.shm_id = id;
  void* address = shmat(id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    // The segment can be removed between the lookup and the attach; the id is then invalid, which
    // counts as missing rather than unusable.
    snapshot.status =
        errno == EIDRM || errno == EINVAL ? SegmentStatus::kMissing : SegmentStatus::kUnusable;
    snapshot.error = errno;
    return snapshot;
  }
  // Word by word, each an aligned 32-bit read, as the library reads them:
  // the relay service writes at any time, so the copy is a snapshot of each
  // word, not of the whole region at one instant.
  snapshot.region = std::make_unique<SharedRegion>();
  // volatile makes the compiler perform each read exactly once, so a word cannot be fetched twice
  // with different values while it is being written.
  const volatile std::int32_t* source = static_cast<const volatile std::int32_t*>(address);
  auto* copy = reinterpret_cast<unsigned char*>(snapshot.region.get());
  // Guarantees that the word loop covers the region to its last byte, with no remainder.
  static_assert(sizeof(SharedRegion) % sizeof(std::int32_t) == 0);
  for (std::size_t i = 0; i < sizeof(SharedRegion) / sizeof(std::int32_t); ++i) {
    std::int32_t word = source[i];
    std::memcpy(copy + i * sizeof word, &word, sizeof word);
  }
  shmdt(address);
  snapshot.status = SegmentStatus::kOk;
  return snapshot;
}

// Keeps a live read-only mapping instead of a copy, so later reads see the current contents.
// region_ is assigned only after a successful attach, which the destructor's null check relies on;
// the id is kept even when attaching fails.
SegmentView::SegmentView(key_t key) {
  shm_id_ = find_segment(key);
  if (shm_id_ < 0) return;
  void* address = shmat(shm_id_, nullptr, SHM_RDONLY);
  if (address != reinterpret_cast<void*>(-1)) region_ = static_cast<const SharedRegion*>(address);
}

SegmentView::~SegmentView() {
  if (region_ != nullptr) shmdt(region_);
}

std::string describe_failure(const SegmentSnapshot& snapshot) {
  switch (snapshot.status) {
    case SegmentStatus::kOk:
      return {};
    case SegmentStatus::kMissing:
      return "no relay-service segment: is the relay service running?";
    case SegmentStatus::kUnusable:
      break;
  }
  std::string line = "the relay-service segment cannot be read: ";
  // EINVAL can be read as a size problem here because snapshot_segment reports an EINVAL from the
  // attach as missing; only one from the lookup arrives as unusable.
  if (snapshot.error == EINVAL) {
    line += "a segment under the key is smaller than " + std::to_string(SPLINK_SHM_SIZE) + " bytes";
  } else {
    line += std::strerror(snapshot.error);
  }
  return line;
}

// ---------------------------------------------------------------------------
// Processes.

PidStatus pid_status(std::int32_t pid) {
  // Tested before kill, for which 0 and negative values address process groups or every process
  // instead of one.
  if (pid <= 0) return PidStatus::kNotAPid;
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
  if (kill(static_cast<pid_t>(pid), 0) == 0) return PidStatus::kAlive;
  return errno == ESRCH ? PidStatus::kGone : PidStatus::kAlive;  // EPERM: exists, not ours
}

// In a maps line for System V shared memory the inode column holds the shm id and the path holds
// the key. A line ending "00:01 32769 /SYSV0000002a (deleted)" gives key 0x2a (42) and id 32769;
// the "(deleted)" is a separate field and stays unread.
std::optional<SysvMapping> parse_sysv_mapping(std::string_view line) {
  std::string_view rest = line;
  // address, permissions, offset, device, inode, path
  next_field(rest);
  next_field(rest);
  next_field(rest);
  next_field(rest);
  std::string_view inode = next_field(rest);
  std::string_view path = next_field(rest);
  constexpr std::string_view kPrefix = "/SYSV";
  // The path must be the 5-character prefix and exactly 8 more characters, 13 in all.
  if (!path.starts_with(kPrefix) || path.size() != kPrefix.size() + 8) return std::nullopt;
  std::string_view key_hex = path.substr(kPrefix.size());
  std::uint32_t key = 0;
  auto [end, ec] = std::from_chars(key_hex.data(), key_hex.data() + key_hex.size(), key, 16);
  if (ec != std::errc() || end != key_hex.data() + key_hex.size()) return std::nullopt;
  auto id = parse_decimal(inode);
  if (!id || *id < 0) return std::nullopt;
  return SysvMapping{key, *id};
}

bool maps_include_segment(std::string_view maps_text, int shm_id) {
  while (!maps_text.empty()) {
    std::size_t end = maps_text.find('\n');
    std::string_view line = maps_text.substr(0, end);
    // A last line without a newline empties the text, which ends the loop.
    maps_text = end == std::string_view::npos ? std::string_view{} : maps_text.substr(end + 1);
    auto mapping = parse_sysv_mapping(line);
    if (mapping && mapping->shm_id == shm_id) return true;
  }
  return false;
}

std::vector<int> list_pids(const std::string& proc_root) {
  std::vector<int> pids;
  Directory dir(proc_root);
  if (!dir.is_open()) return pids;
  while (const char* name = dir.next()) {
    if (auto pid = parse_pid_name(name)) pids.push_back(*pid);
  }
  // Directory order is unspecified; sorting gives both scans their pids in ascending order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

PidScan segment_attachers(int shm_id, const std::string& proc_root) {
  PidScan scan;
  // When the mount hides other users' processes, they are absent from the listing and cause no
  // read error, so the scan has to start out incomplete.
  scan.complete = !procfs_hides_others(proc_root);
  // Shm ids are numbered per IPC namespace: a process of another namespace
  // may map a different segment under the same key and id.
  auto own_namespace = read_link(proc_root + "/self/ns/ipc");
  for (int pid : list_pids(proc_root)) {
    std::string dir = proc_root + "/" + std::to_string(pid);
    // If our own namespace cannot be read there is nothing to compare with, and processes are
    // matched by shm id alone.
    if (own_namespace) {
      auto namespace_link = read_link(dir + "/ns/ipc");
      if (!namespace_link) {
        if (!process_vanished(errno)) scan.complete = false;
        continue;
      }
      if (*namespace_link != *own_namespace) continue;
    }
    auto maps = read_file(dir + "/maps");
    if (!maps) {
      if (!process_vanished(errno)) scan.complete = false;
      continue;
    }
    if (maps_include_segment(*maps, shm_id)) scan.pids.push_back(pid);
  }
  return scan;
}

// ---------------------------------------------------------------------------
// The lock file.

bool link_may_name(std::string_view target, std::string_view file_name) {
  if (target.empty() || target.front() != '/') return false;  // socket:[..], pipe:[..]
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this suffix to the link of an unlinked file, so "/tmp/a.lock (deleted)" is
  // compared as "a.lock" and a holder of a removed file is still found.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.remove_suffix(kDeleted.size());
  }
  return base_name(target) == file_name;
}

PidScan descriptor_holders(dev_t device, ino_t inode, std::string_view lock_name,
                           const std::string& proc_root) {
  PidScan scan;
  scan.complete = !procfs_hides_others(proc_root);
  for (int pid : list_pids(proc_root)) {
    auto holds =
        process_holds(proc_root + "/" + std::to_string(pid) + "/fd", device, inode, lock_name);
    if (!holds) {
      if (!process_vanished(errno)) scan.complete = false;
      continue;
    }
    if (*holds) scan.pids.push_back(pid);
  }
  return scan;
}

LockInfo probe_lock(const std::string& path, const std::string& proc_root) {
  LockInfo lock;
  std::string directory = directory_of(path);
  struct stat dir_st;
  lock.directory_exists = stat(directory.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode);
  // AT_EACCESS checks with the effective user and group, those that creating or removing a file
  // there would use.
  lock.directory_writable =
      lock.directory_exists && faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0;

  struct stat st;
  // lstat describes the path itself: a symbolic link there is reported as the link, not as its
  // target.
  if (lstat(path.c_str(), &st) != 0) {
    // An absent file is a normal result and sets no error; any other failure is recorded, with
    // present not set.
    if (errno != ENOENT) lock.error = errno;
    return lock;
  }
  lock.present = true;
  lock.device = st.st_dev;
  lock.inode = st.st_ino;
  lock.change_time_ns = to_ns(st.st_ctim);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // A change time in the future (clock stepped back) counts as new: never
  // old enough to be called stale.
  lock.age_seconds =
      std::max<double>(0, static_cast<double>(to_ns(now) - lock.change_time_ns) / 1e9);
  PidScan holders = descriptor_holders(st.st_dev, st.st_ino, base_name(path), proc_root);
  lock.holders_found = std::move(holders.pids);
  lock.holders_complete = holders.complete;
  return lock;
}

// The order of the tests matters. One holder found settles the question even after an incomplete
// scan, while finding none proves nothing unless the scan was complete, hence nullopt. The age
// limit is strict: a lock exactly that old is not stale yet.
std::optional<bool> lock_is_stale(const LockInfo& lock, double min_age_seconds) {
  if (!lock.present) return false;
  if (!lock.holders_found.empty()) return false;
  if (!lock.holders_complete) return std::nullopt;
  return lock.age_seconds > min_age_seconds;
}

// A file system may give a new file the inode number of a deleted one, so the change time is
// compared too; it also differs once the same file's metadata or contents have been changed.
bool same_lock_file(const LockInfo& a, const LockInfo& b) {
  return a.present && b.present && a.device == b.device && a.inode == b.inode &&
         a.change_time_ns == b.change_time_ns;
}

bool mountinfo_hides_processes(std::string_view mountinfo_text, const std::string& proc_root) {
  bool hides = false;  // the last mount on the point is the one that counts
  while (!mountinfo_text.empty()) {
    std::size_t end = mountinfo_text.find('\n');
    std::string_view line = mountinfo_text.substr(0, end);
    mountinfo_text =
        end == std::string_view::npos ? std::string_view{} : mountinfo_text.substr(end + 1);
    std::string_view rest = line;
    for (int i = 0; i < 4; ++i) next_field(rest);  // id, parent, device, root
    if (next_field(rest) != proc_root) continue;
    // The number of optional fields before the " - " varies, so the file system type is found by
    // this separator and not by counting.
    std::size_t separator = rest.find(" - ");
    if (separator == std::string_view::npos) continue;
    rest = rest.substr(separator + 3);
    if (next_field(rest) != "proc") continue;
    next_field(rest);  // source
    // Commas at both ends let the first and last options match like the others: "rw,hidepid=2"
    // becomes ",rw,hidepid=2,". They also keep a longer value such as "hidepid=20" from matching.
    std::string options = "," + std::string(next_field(rest)) + ",";
    hides = options.find(",hidepid=2,") != std::string::npos ||
            options.find(",hidepid=invisible,") != std::string::npos ||
            options.find(",hidepid=4,") != std::string::npos ||
            options.find(",hidepid=ptraceable,") != std::string::npos;
  }
  return hides;
}

}  // namespace probe
