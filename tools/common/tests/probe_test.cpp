// The parsing parts of the probeion on fixed texts and on a fake /proc
// tree in a temporary directory, and a few checks against the real /proc
// with the test's own process (a private segment, a file of its own), so
// the parsers are held to what the kernel really writes.
#include "probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using probe::SysvMapping;

// ---------------------------------------------------------------------------
// /proc/PID/maps lines.

struct MapsCase {
  const char* line;
  bool is_sysv;
  std::uint32_t key;
  long shm_id;
};

TEST(ParseSysvMapping, TellsSegmentsFromOtherMappings) {
  const MapsCase cases[] = {
      {"7f8c1a2b3000-7f8c1a2c8000 rw-s 00000000 00:01 32789                      "
       "/SYSV000044b4 (deleted)",
       true, 0x44b4, 32789},
      {"7f8c1a2b3000-7f8c1a2c8000 r--s 00000000 00:01 5 /SYSV000044b4", true, 0x44b4, 5},
      {"7f00-7f10 rw-s 00000000 00:01 0 /SYSVdeadBEEF", true, 0xdeadbeef, 0},
      {"55d0-55d1 r-xp 00000000 08:01 1234 /usr/bin/cat", false, 0, 0},
      {"7ffd-7ffe rw-p 00000000 00:00 0                          [stack]", false, 0, 0},
      {"7f00-7f10 rw-p 00000000 00:00 0", false, 0, 0},            // anonymous: no path
      {"7f00-7f10 rw-s 00000000 00:01 7 /SYSV44b4", false, 0, 0},  // key not 8 digits
      {"7f00-7f10 rw-s 00000000 00:01 7 /SYSV000044g4", false, 0, 0},
      {"7f00-7f10 rw-s 00000000 00:01 x7 /SYSV000044b4", false, 0, 0},  // inode not a number
      {"7f00-7f10 rw-s 00000000 00:01 7 /tmp/SYSV000044b4", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const MapsCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<SysvMapping> mapping = probe::parse_sysv_mapping(c.line);
    ASSERT_EQ(mapping.has_value(), c.is_sysv);
    if (!c.is_sysv) continue;
    EXPECT_EQ(mapping->key, c.key);
    EXPECT_EQ(mapping->shm_id, c.shm_id);
  }
}

TEST(MapsIncludeSegment, MatchesTheWholeIdOnAnyLine) {
  const std::string maps =
      "55d0-55d1 r-xp 00000000 08:01 32789 /usr/bin/cat\n"  // same number, not a segment
      "7f00-7f10 rw-s 00000000 00:01 327890 /SYSV00001234 (deleted)\n"
      "7f20-7f30 r--s 00000000 00:01 98 /SYSV000044b4 (deleted)\n"
      "7ffd-7ffe rw-p 00000000 00:00 0 [stack]";  // last line without newline
  EXPECT_TRUE(probe::maps_include_segment(maps, 98));
  EXPECT_TRUE(probe::maps_include_segment(maps, 327890));
  EXPECT_FALSE(probe::maps_include_segment(maps, 32789));
  EXPECT_FALSE(probe::maps_include_segment(maps, 9));
  EXPECT_FALSE(probe::maps_include_segment("", 0));
}

// ---------------------------------------------------------------------------
// Descriptor links and mount options.

TEST(LinkMayName, OnlyPathsEndingInTheName) {
  struct Case {
    const char* target;
    bool expected;
  } cases[] = {
      {"/var/lock/subsys/sprelayd", true},
      {"/var/lock/subsys/sprelayd (deleted)", true},
      {"/run/lock/subsys/sprelayd", true},  // the same file seen through another mount
      {"/var/lock/subsys/sprelayd.old", false},
      {"/var/lock/subsys/xsprelayd", false},
      {"sprelayd", false},
      {"socket:[4711]", false},
      {"pipe:[12]", false},
      {"anon_inode:[eventfd]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe::link_may_name(c.target, "sprelayd"), c.expected) << c.target;
  }
}

TEST(MountinfoHidesProcesses, ReadsTheProcMountsOptions) {
  const std::string prefix =
      "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc ";
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {prefix + "rw\n", false},
      {prefix + "rw,hidepid=2\n", true},
      {prefix + "rw,hidepid=invisible\n", true},
      {prefix + "rw,hidepid=ptraceable,gid=5\n", true},
      {prefix + "rw,hidepid=1\n", false},  // visible, unreadable: the walk notices that itself
      {prefix + "rw,hidepid=2\n" + prefix + "rw\n", false},       // a later mount covers it
      {"23 1 0:22 / /srv rw - proc proc rw,hidepid=2\n", false},  // not the walked /proc
      {"24 1 0:23 / /proc rw - tmpfs none rw,hidepid=2\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe::mountinfo_hides_processes(c.text, "/proc"), c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------
// A fake /proc tree.

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/probe-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    proc_ = root_ / "proc";
    lock_dir_ = root_ / "lock";
    fs::create_directories(proc_);
    fs::create_directories(lock_dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path add_process(int pid) {
    fs::path dir = proc_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    return dir;
  }
  void add_fd(int pid, int fd, const fs::path& target) {
    fs::create_symlink(target, proc_ / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  fs::path make_lock() {
    fs::path lock = lock_dir_ / "sprelayd";
    std::ofstream(lock).close();
    return lock;
  }

  fs::path root_, proc_, lock_dir_;
};

TEST_F(FakeProc, ListsOnlyNumericEntriesInOrder) {
  for (int pid : {300, 7, 42}) add_process(pid);
  fs::create_directories(proc_ / "self");
  fs::create_directories(proc_ / "sys");
  fs::create_directories(proc_ / "12a");
  EXPECT_EQ(probe::list_pids(proc_), (std::vector<int>{7, 42, 300}));
}

TEST_F(FakeProc, FindsTheProcessesHoldingTheLockFile) {
  fs::path lock = make_lock();
  std::ofstream(lock_dir_ / "other").close();
  add_process(10);
  add_fd(10, 0, "/dev/null");
  add_fd(10, 3, lock);  // holder
  add_process(11);
  add_fd(11, 3, lock_dir_ / "other");
  add_fd(11, 4, "socket:[99]");
  add_process(12);  // no descriptors
  add_process(13);
  add_fd(13, 9, lock);  // holder too

  probe::LockInfo info = probe::probe_lock(lock, proc_);
  EXPECT_TRUE(info.present);
  EXPECT_TRUE(info.holders_complete);
  EXPECT_EQ(info.holders_found, (std::vector<int>{10, 13}));
  ASSERT_TRUE(info.holders().has_value());
  EXPECT_TRUE(info.directory_exists);
  EXPECT_EQ(probe::lock_is_stale(info, 0), false);
}

TEST_F(FakeProc, AFileThatOnlySharesTheNameIsNoHolder) {
  fs::path lock = make_lock();
  fs::create_directories(root_ / "elsewhere");
  fs::path same_name = root_ / "elsewhere" / "sprelayd";
  std::ofstream(same_name).close();
  add_process(20);
  add_fd(20, 3, same_name);
  probe::LockInfo info = probe::probe_lock(lock, proc_);
  EXPECT_TRUE(info.holders_found.empty());
  EXPECT_TRUE(info.holders_complete);
}

TEST_F(FakeProc, AnUnreadableProcessMakesTheHoldersUnknown) {
  fs::path lock = make_lock();
  add_process(30);
  // A descriptor table that cannot be listed (here: not a directory), as a
  // process of another user's is for a caller without root.
  fs::create_directories(proc_ / "31");
  std::ofstream(proc_ / "31" / "fd").close();

  probe::LockInfo info = probe::probe_lock(lock, proc_);
  EXPECT_FALSE(info.holders_complete);
  EXPECT_FALSE(info.holders().has_value());
  EXPECT_FALSE(probe::lock_is_stale(info, 0).has_value());

  // A holder found among the readable ones still proves the lock is held.
  add_fd(30, 5, lock);
  info = probe::probe_lock(lock, proc_);
  EXPECT_EQ(info.holders_found, std::vector<int>{30});
  EXPECT_FALSE(info.holders().has_value());
  EXPECT_EQ(probe::lock_is_stale(info, 0), false);
}

TEST_F(FakeProc, AProcessThatVanishedIsSkipped) {
  fs::path lock = make_lock();
  fs::create_directories(proc_ / "40");  // listed, but its fd directory is gone
  probe::LockInfo info = probe::probe_lock(lock, proc_);
  EXPECT_TRUE(info.holders_complete);
  EXPECT_TRUE(info.holders_found.empty());
}

TEST_F(FakeProc, AbsentLockAndItsDirectory) {
  probe::LockInfo info = probe::probe_lock(lock_dir_ / "sprelayd", proc_);
  EXPECT_FALSE(info.present);
  EXPECT_EQ(info.error, 0);
  EXPECT_TRUE(info.directory_exists);
  EXPECT_EQ(probe::lock_is_stale(info, 0), false);

  info = probe::probe_lock(root_ / "missing" / "sprelayd", proc_);
  EXPECT_FALSE(info.present);
  EXPECT_FALSE(info.directory_exists);
  EXPECT_FALSE(info.directory_writable);
}

TEST_F(FakeProc, ASymlinkAtTheLockPathIsNotFollowed) {
  fs::path target = root_ / "target";
  std::ofstream(target).close();
  fs::path lock = lock_dir_ / "sprelayd";
  fs::create_symlink(target, lock);
  probe::LockInfo info = probe::probe_lock(lock, proc_);
  ASSERT_TRUE(info.present);
  struct stat link_st;
  ASSERT_EQ(lstat(lock.c_str(), &link_st), 0);
  EXPECT_EQ(info.inode, link_st.st_ino);  // the link itself, not what it names
}

TEST_F(FakeProc, SegmentAttachersFromMapsFiles) {
  add_process(50);
  std::ofstream(proc_ / "50" / "maps") << "7f00-7f10 rw-s 00000000 00:01 77 /SYSV000044b4\n";
  add_process(51);
  std::ofstream(proc_ / "51" / "maps") << "7f00-7f10 rw-s 00000000 00:01 78 /SYSV000044b4\n";
  add_process(52);  // no maps file: vanished
  probe::PidScan scan = probe::segment_attachers(77, proc_);
  EXPECT_EQ(scan.pids, std::vector<int>{50});
  EXPECT_TRUE(scan.complete);

  fs::create_directories(proc_ / "53" / "maps");  // cannot be read as a file
  scan = probe::segment_attachers(77, proc_);
  EXPECT_EQ(scan.pids, std::vector<int>{50});
  EXPECT_FALSE(scan.complete);
}

TEST_F(FakeProc, SegmentAttachersOnlyInThisIpcNamespace) {
  auto add_attacher = [&](int pid, const char* ipc_namespace) {
    add_process(pid);
    fs::create_directories(proc_ / std::to_string(pid) / "ns");
    fs::create_symlink(ipc_namespace, proc_ / std::to_string(pid) / "ns" / "ipc");
    std::ofstream(proc_ / std::to_string(pid) / "maps")
        << "7f00-7f10 rw-s 00000000 00:01 0 /SYSV000044b4 (deleted)\n";
  };
  fs::create_directories(proc_ / "self" / "ns");
  fs::create_symlink("ipc:[4026532001]", proc_ / "self" / "ns" / "ipc");
  add_attacher(60, "ipc:[4026532001]");
  add_attacher(61, "ipc:[4026531839]");  // same key and id, another namespace's segment
  probe::PidScan scan = probe::segment_attachers(0, proc_);
  EXPECT_EQ(scan.pids, std::vector<int>{60});
  EXPECT_TRUE(scan.complete);
}

// ---------------------------------------------------------------------------
// Verdicts on lock looks.

probe::LockInfo look(bool present, ino_t inode, std::int64_t ctime_ns, double age,
                     std::vector<int> holders, bool complete) {
  probe::LockInfo info;
  info.present = present;
  info.device = 1;
  info.inode = inode;
  info.change_time_ns = ctime_ns;
  info.age_seconds = age;
  info.holders_found = std::move(holders);
  info.holders_complete = complete;
  return info;
}

TEST(LockIsStale, NeedsPresenceNoHolderAndAge) {
  struct Case {
    probe::LockInfo info;
    double min_age;
    std::optional<bool> expected;
  } cases[] = {
      {look(true, 5, 1, 11, {}, true), 10, true},
      {look(true, 5, 1, 10, {}, true), 10, false},   // not older than the minimum
      {look(true, 5, 1, 60, {7}, true), 10, false},  // held
      {look(true, 5, 1, 60, {7}, false), 10, false},
      {look(true, 5, 1, 60, {}, false), 10, std::nullopt},  // holders unknown
      {look(false, 0, 0, 0, {}, true), 10, false},
      {look(true, 5, 1, 0.5, {}, true), 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(probe::lock_is_stale(c.info, c.min_age), c.expected);
}

TEST(SameLockFile, ComparesDeviceInodeAndChangeTime) {
  probe::LockInfo first = look(true, 5, 1000, 20, {}, true);
  EXPECT_TRUE(probe::same_lock_file(first, look(true, 5, 1000, 21, {}, true)));
  // Removed and created anew: the inode may be reused, the change time differs.
  EXPECT_FALSE(probe::same_lock_file(first, look(true, 5, 2000, 0, {}, true)));
  EXPECT_FALSE(probe::same_lock_file(first, look(true, 6, 1000, 20, {}, true)));
  EXPECT_FALSE(probe::same_lock_file(first, look(false, 0, 0, 0, {}, true)));
  probe::LockInfo other_device = first;
  other_device.device = 2;
  EXPECT_FALSE(probe::same_lock_file(first, other_device));
}

// ---------------------------------------------------------------------------
// Against the real /proc, with this process's own resources only.

TEST(RealProc, FindsThisProcessAttachedToAPrivateSegment) {
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  void* address = shmat(id, nullptr, SHM_RDONLY);
  shmctl(id, IPC_RMID, nullptr);  // gone once detached, whatever happens below
  ASSERT_NE(address, reinterpret_cast<void*>(-1));

  probe::PidScan attached = probe::segment_attachers(id);
  shmdt(address);
  probe::PidScan detached = probe::segment_attachers(id);

  auto has_self = [](const probe::PidScan& scan) {
    return std::find(scan.pids.begin(), scan.pids.end(), getpid()) != scan.pids.end();
  };
  EXPECT_TRUE(has_self(attached));
  EXPECT_FALSE(has_self(detached));
}

TEST(RealProc, FindsThisProcessHoldingAFile) {
  char pattern[] = "/tmp/probe-real-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/sprelayd";
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  probe::LockInfo held = probe::probe_lock(path);
  close(fd);
  probe::LockInfo released = probe::probe_lock(path);
  unlink(path.c_str());
  rmdir(pattern);

  auto has_self = [](const std::vector<int>& pids) {
    return std::find(pids.begin(), pids.end(), getpid()) != pids.end();
  };
  EXPECT_TRUE(has_self(held.holders_found));
  EXPECT_FALSE(has_self(released.holders_found));
  EXPECT_TRUE(held.directory_writable);  // /tmp is writable by everyone
  EXPECT_LT(held.age_seconds, 60);
}

TEST(PidStatus, AliveGoneAndNotAPid) {
  EXPECT_EQ(probe::pid_status(getpid()), probe::PidStatus::kAlive);
  EXPECT_EQ(probe::pid_status(1), probe::PidStatus::kAlive);  // exists (EPERM when not root)
  EXPECT_EQ(probe::pid_status(0), probe::PidStatus::kNotAPid);
  EXPECT_EQ(probe::pid_status(-1), probe::PidStatus::kNotAPid);
  EXPECT_EQ(probe::pid_status(INT32_MIN), probe::PidStatus::kNotAPid);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // Reaped: the pid names nothing until the kernel hands it out again.
  EXPECT_EQ(probe::pid_status(child), probe::PidStatus::kGone);
}

}  // namespace
