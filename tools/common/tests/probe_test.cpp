// The parsing parts of the probeion on fixed texts and on a fake /proc
// tree in a temporary directory, and a few checks against the real /proc
// with the test's own process (a private segment, a file of its own), so
// the parsers are held to what the kernel really writes.
#include "probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "protocol/tests/maps_line_cases.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// /proc/PID/maps lines.

// Which line names a segment is protocol/maps_line.h's rule, tested there;
// here the probe's use of it over whole maps texts.
TEST(MapsIncludeSegment, MatchesTheWholeIdOnAnyLine) {
  const std::string maps =
      "55d0-55d1 r-xp 00000000 08:01 32789 /usr/bin/cat\n"  // same number, not a segment
      "7f00-7f10 rw-s 00000000 00:01 327890 /SYSV00001234 (deleted)\n"
      "7f20-7f30 r--s 00000000 00:01 98 /SYSV000044b4 (deleted)\n"
      "7ffd-7ffe rw-p 00000000 00:00 0 [stack]";  // last line without newline
  EXPECT_TRUE(probe::maps_include_segment(maps, 98));
  EXPECT_TRUE(probe::maps_include_segment(maps, 327890, 0x1234));
  EXPECT_FALSE(probe::maps_include_segment(maps, 327890));  // that id is another key's segment
  EXPECT_FALSE(probe::maps_include_segment(maps, 98, 0x1234));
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

// The exact-path look of a process at its own descriptors (is it inside a
// call that holds the lock?) follows the same link rules as link_may_name.
TEST(LinkNamesPath, TheLockPathOnlyAlsoOnceUnlinked) {
  const std::string lock = "/run/lock/subsys/sprelayd";
  struct Case {
    std::string target;
    bool names_lock;
  } cases[] = {
      {lock, true},
      {lock + " (deleted)", true},  // recover removed it while the call held it
      {lock + ".old", false},
      {"/run/lock/subsys/sprelayd2", false},
      {"/tmp/sprelayd", false},
      {"/var/lock/subsys/sprelayd", false},  // the name alone is not enough here
      {"socket:[12345]", false},
      {lock + " (deleted) (deleted)", false},
      {" (deleted)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe::link_names_path(c.target, lock), c.names_lock) << c.target;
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
  // The lock file's owner: whoever runs the test creates it.
  const uid_t owner_ = getuid();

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

  fs::path task_dir(int pid, int tid) {
    return proc_ / std::to_string(pid) / "task" / std::to_string(tid);
  }
  // A process with tasks `tids` (the leader first), all with `uid` as their
  // effective and file-system uid.
  fs::path add_process(int pid, std::vector<int> tids = {}, uid_t uid = static_cast<uid_t>(-1)) {
    if (tids.empty()) tids.push_back(pid);
    if (uid == static_cast<uid_t>(-1)) uid = owner_;
    for (int tid : tids) {
      fs::create_directories(task_dir(pid, tid) / "fd");
      fs::create_directories(task_dir(pid, tid) / "fdinfo");
      std::ofstream(task_dir(pid, tid) / "status")
          << "Name:\tclient\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
    }
    return proc_ / std::to_string(pid);
  }
  // A descriptor whose link names `target` and whose fdinfo gives `fdinfo`.
  void add_fd(int pid, int fd, const fs::path& target, const std::string& fdinfo, int tid = 0) {
    fs::path dir = task_dir(pid, tid == 0 ? pid : tid);
    fs::create_symlink(target, dir / "fd" / std::to_string(fd));
    std::ofstream(dir / "fdinfo" / std::to_string(fd)) << fdinfo;
  }
  // The fdinfo the kernel writes for a descriptor on the lock file itself.
  std::string lock_fdinfo(const fs::path& lock, bool with_inode = true) {
    probe::LockInfo info = probe::stat_lock(lock);
    std::string text =
        "pos:\t0\nflags:\t0100000\nmnt_id:\t" + std::to_string(info.mount_id.value_or(-1)) + "\n";
    if (with_inode) text += "ino:\t" + std::to_string(info.inode) + "\n";
    return text;
  }
  fs::path make_lock() {
    fs::path lock = lock_dir_ / "sprelayd";
    std::ofstream(lock).close();
    return lock;
  }
  probe::LockInfo probe_it(const fs::path& lock) {
    probe::LockInfo info = probe::probe_lock(lock, proc_);
    EXPECT_TRUE(info.holders_looked);
    return info;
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

TEST_F(FakeProc, TheLockFileItsMountAndOwner) {
  fs::path lock = make_lock();
  probe::LockInfo info = probe::stat_lock(lock);
  ASSERT_TRUE(info.present);
  EXPECT_TRUE(info.mount_id.has_value());  // statx or our own fdinfo
  EXPECT_FALSE(info.holders_looked);
  EXPECT_FALSE(info.holders().has_value());  // not looked for: unknown, not "none"
  EXPECT_EQ(info.owner_uid, owner_);
}

// Each case: the descriptors of a few processes, and who must come out as
// holder, foreign reader, or neither. No case may need a stat() through a
// descriptor: several link targets do not exist or are not the file.
TEST_F(FakeProc, TellsHoldersFromFdinfoAcrossTasksUidsAndMounts) {
  fs::path lock = make_lock();
  const std::string same = lock_fdinfo(lock);
  const std::string same_no_inode = lock_fdinfo(lock, false);
  probe::LockInfo info = probe::stat_lock(lock);
  const int mount = info.mount_id.value_or(-1);
  const std::string other_inode =
      "mnt_id:\t" + std::to_string(mount) + "\nino:\t" + std::to_string(info.inode + 1) + "\n";
  const std::string other_mount =
      "mnt_id:\t" + std::to_string(mount + 1000) + "\nino:\t" + std::to_string(info.inode) + "\n";
  const fs::path nowhere = "/nonexistent-fuse/subsys/sprelayd";
  const std::string device =
      std::to_string(major(info.device)) + ":" + std::to_string(minor(info.device));
  auto mountinfo = [&](int pid, int tid, const std::string& dev) {
    std::ofstream(task_dir(pid, tid) / "mountinfo")
        << std::to_string(mount + 1000) << " 1 " << dev << " / /var/lock rw - tmpfs x rw\n";
  };

  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<int> holders, foreign;
  } cases[] = {
      {"a plain holder",
       [&] {
         add_process(10);
         add_fd(10, 3, lock, same);
       },
       {10},
       {}},
      {"only a non-leader task holds it: the leader exited",
       [&] {
         add_process(11, {11, 12});
         add_fd(11, 3, lock, same, 12);
       },
       {11},
       {}},
      {"read-only by another uid: a reader, not a holder",
       [&] {
         add_process(13, {}, owner_ + 1);
         add_fd(13, 3, lock, same);
       },
       {},
       {13}},
      {"the fdinfo decides, not the link: a target that does not exist",
       [&] {
         add_process(14);
         add_fd(14, 3, nowhere, same);
       },
       {14},
       {}},
      {"a file that only shares the name",
       [&] {
         add_process(15);
         add_fd(15, 3, lock, other_inode);
       },
       {},
       {}},
      {"no inode in fdinfo (older kernels): path and mount",
       [&] {
         add_process(16);
         add_fd(16, 3, lock, same_no_inode);
       },
       {16},
       {}},
      {"no inode, and the file unlinked: another file",
       [&] {
         add_process(17);
         add_fd(17, 3, lock.string() + " (deleted)", same_no_inode);
       },
       {},
       {}},
      {"another mount of another device (a FUSE mount), never stat'ed",
       [&] {
         add_process(18);
         add_fd(18, 3, nowhere, other_mount);
         mountinfo(18, 18, "0:999");
       },
       {},
       {}},
      {"another mount of the same device (another mount namespace)",
       [&] {
         add_process(19);
         add_fd(19, 3, nowhere, other_mount);
         mountinfo(19, 19, device);
       },
       {19},
       {}},
      {"another mount that cannot be told: counted",
       [&] {
         add_process(20);
         add_fd(20, 3, nowhere, other_mount);
       },
       {20},
       {}},
      {"sockets, pipes and other names are never looked at",
       [&] {
         add_process(21);
         add_fd(21, 3, "socket:[99]", same);
         add_fd(21, 4, lock_dir_ / "other", same);
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(proc_);
    fs::create_directories(proc_);
    c.setup();
    probe::LockInfo found = probe_it(lock);
    EXPECT_TRUE(found.holders_complete);
    EXPECT_EQ(found.holders_found, c.holders);
    EXPECT_EQ(found.foreign_readers, c.foreign);
    EXPECT_EQ(probe::lock_is_stale(found, 0), c.holders.empty());
  }
}

TEST_F(FakeProc, AnUnreadableTaskMakesTheHoldersUnknown) {
  fs::path lock = make_lock();
  add_process(30);
  // A descriptor table that cannot be listed (here: not a directory), as a
  // process of another user's is for a caller without root.
  fs::create_directories(task_dir(31, 31));
  std::ofstream(task_dir(31, 31) / "fd").close();

  probe::LockInfo info = probe_it(lock);
  EXPECT_FALSE(info.holders_complete);
  EXPECT_FALSE(info.holders_timed_out);
  EXPECT_FALSE(info.holders().has_value());
  EXPECT_FALSE(probe::lock_is_stale(info, 0).has_value());

  // A holder found among the readable ones still proves the lock is held.
  add_fd(30, 5, lock, lock_fdinfo(lock));
  info = probe_it(lock);
  EXPECT_EQ(info.holders_found, std::vector<int>{30});
  EXPECT_FALSE(info.holders().has_value());
  EXPECT_EQ(probe::lock_is_stale(info, 0), false);
}

TEST_F(FakeProc, AProcessThatVanishedIsSkipped) {
  fs::path lock = make_lock();
  fs::create_directories(proc_ / "40");  // listed, but its task directory is gone
  probe::LockInfo info = probe_it(lock);
  EXPECT_TRUE(info.holders_complete);
  EXPECT_TRUE(info.holders_found.empty());
}

// A clock that moves one second at every look.
double ticking_clock() {
  static double now = 0;
  return now += 1;
}

TEST_F(FakeProc, TheTimeBoxMakesTheHoldersUnknown) {
  fs::path lock = make_lock();
  for (int pid = 50; pid < 60; ++pid) add_process(pid);
  struct Case {
    const char* what;
    probe::Deadline deadline;
  } cases[] = {
      {"a deadline already past", probe::Deadline::after(-1)},
      {"a deadline that passes during the walk", probe::Deadline::after(3, ticking_clock)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe::LockInfo info = probe::probe_lock(lock, proc_, c.deadline);
    EXPECT_TRUE(info.holders_timed_out);
    EXPECT_FALSE(info.holders_complete);
    EXPECT_FALSE(info.holders().has_value());
    EXPECT_FALSE(probe::lock_is_stale(info, 0).has_value());
  }
  probe::LockInfo in_time = probe::probe_lock(lock, proc_, probe::Deadline::after(60));
  EXPECT_FALSE(in_time.holders_timed_out);
  EXPECT_TRUE(in_time.holders_complete);
}

// The threads of a process share one descriptor table: each table is
// walked once, as `same_table` tells; a task it cannot tell about is walked.
// The lock file is listed in one task's directory only, so a task that is
// not walked shows as no holder.
TEST_F(FakeProc, WalksEachDescriptorTableOnce) {
  fs::path lock = make_lock();
  using Answer = std::optional<bool>;
  struct Case {
    const char* what;
    probe::SameTable same_table;
    int listed_in;
    std::vector<int> holders;
  } cases[] = {
      {"the threads share the leader's table: only the leader's is walked",
       [](int, int) { return Answer(true); },
       83,
       {}},
      {"a thread with a table of its own (unshared) is walked",
       [](int, int b) { return Answer(b != 83); },
       83,
       {80}},
      {"the leader exited (its table differs): the first live thread's is walked",
       [](int a, int b) { return Answer(a != 80 && b != 80); },
       81,
       {80}},
      {"... and the threads sharing that one are not",
       [](int a, int b) { return Answer(a != 80 && b != 80); },
       83,
       {}},
      {"the kernel cannot tell: every task is walked", [](int, int) { return Answer(); }, 83, {80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(proc_);
    fs::create_directories(proc_);
    add_process(80, {80, 81, 82, 83});
    add_fd(80, 3, lock, lock_fdinfo(lock), c.listed_in);
    probe::HolderScan scan = probe::descriptor_holders(
        probe::stat_lock(lock), "sprelayd", probe::Deadline::never(), proc_, c.same_table);
    EXPECT_TRUE(scan.complete);
    EXPECT_EQ(scan.holders, c.holders);
  }
}

// A process whose every task runs under another uid than the lock's owner is
// set aside before a descriptor of it is read: its thousands of descriptors
// cannot spend the walk's time and leave the holders unknown. The look for
// readers among such processes ends by its own time, which decides nothing.
TEST_F(FakeProc, AnotherUsersDescriptorsDoNotSpendTheWalksTime) {
  fs::path lock = make_lock();
  add_process(90, {90, 91}, owner_ + 1);
  for (int fd = 0; fd < 2000; ++fd) add_fd(90, fd, "/dev/null", "");
  add_process(95);
  // Each look at the clock moves it a second: reading the flood's
  // descriptors would meet the deadline several times over.
  probe::LockInfo info = probe::probe_lock(lock, proc_, probe::Deadline::after(5, ticking_clock));
  EXPECT_TRUE(info.holders_complete);
  EXPECT_FALSE(info.holders_timed_out);
  EXPECT_EQ(probe::lock_is_stale(info, 0), true);
}

// The lock directory is trusted only when root alone may create or remove
// files in it, or rename it away. Owners other than root need root to set
// up, so the cases run as root only.
TEST_F(FakeProc, TrustsALockDirectoryOnlyWhenItIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";
  using Verdict = probe::DirectoryTrust::Verdict;
  const fs::path parent = root_ / "run-lock", dir = parent / "subsys", link = root_ / "link";
  struct Case {
    const char* what;
    mode_t parent_mode, mode;
    uid_t owner, link_owner;
    Verdict verdict;
    const char* described;
  } cases[] = {
      {"root's, 0755, in a 0755 parent", 0755, 0755, 0, 0, Verdict::kRootsAlone, ""},
      {"in a 1777 parent with the sticky bit", 01777, 0755, 0, 0, Verdict::kRootsAlone, ""},
      {"another user's", 0755, 0755, 65534, 0, Verdict::kNotOwnedByRoot,
       "is owned by uid 65534, not root"},
      {"writable by others, sticky or not", 0755, 01777, 0, 0, Verdict::kWritableByOthers,
       "may be written by group or others (mode 1777)"},
      {"writable by the group", 0755, 0775, 0, 0, Verdict::kWritableByOthers, "(mode 0775)"},
      {"in a parent others may write without the sticky bit", 0777, 0755, 0, 0,
       Verdict::kParentReplaceable, "(uid 0, mode 0777), where others may replace it"},
      {"reached through another user's symbolic link", 0755, 0755, 0, 65534,
       Verdict::kLinkNotRootOwned, "is a symbolic link owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(parent);
    fs::remove(link);
    fs::create_directories(dir);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
    fs::create_directory_symlink(dir, link);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    // Through the link, as /var/lock leads to /run/lock; its parent is
    // root_, a 0700 directory of the test's.
    probe::DirectoryTrust trust = probe::directory_trust(c.link_owner != 0 ? link : dir);
    EXPECT_EQ(trust.verdict, c.verdict);
    EXPECT_NE(probe::describe_distrust(trust).find(c.described), std::string::npos)
        << probe::describe_distrust(trust);
    EXPECT_EQ(probe::describe_distrust(trust).empty(), c.verdict == Verdict::kRootsAlone);
  }
}

TEST(ParseFdinfo, MountAndInodeWhereGiven) {
  struct Case {
    const char* text;
    std::optional<int> mount;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {"pos:\t0\nflags:\t0100000\nmnt_id:\t28\nino:\t3\n", 28, 3},
      {"pos:\t0\nflags:\t02\nmnt_id:\t1544\n", 1544, std::nullopt},  // before 5.14
      {"pos:\t0\nflags:\t02\n", std::nullopt, std::nullopt},
      {"mnt_id:\tx\nino:\t18446744073709551615\n", std::nullopt, UINT64_MAX},
      {"eventfd-count: 0\nmnt_id:\t15\n", 15, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    probe::FdInfo info = probe::parse_fdinfo(c.text);
    EXPECT_EQ(info.mount_id, c.mount) << c.text;
    EXPECT_EQ(info.inode, c.inode) << c.text;
  }
}

TEST(ParseStatusUids, EffectiveAndFileSystemUid) {
  auto uids = probe::parse_status_uids("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t7\nGid:\t0\n");
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(uids->effective, 0u);
  EXPECT_EQ(uids->filesystem, 7u);
  EXPECT_FALSE(probe::parse_status_uids("Name:\tx\n").has_value());
  EXPECT_FALSE(probe::parse_status_uids("Uid:\t1\t2\n").has_value());
}

TEST(MountDevice, FindsTheMountsDevice) {
  const std::string text =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "1544 29 259:3 / /var/lock rw - ext4 /dev/x rw\n";
  EXPECT_EQ(probe::mount_device(text, 1544), makedev(259, 3));
  EXPECT_EQ(probe::mount_device(text, 22), makedev(0, 21));
  EXPECT_FALSE(probe::mount_device(text, 154).has_value());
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

  // Only the named pids are read: 53's unreadable maps do not count.
  scan = probe::segment_attachers_among(77, {51, 50, 50, 0, -1}, probe::Deadline::never(), proc_);
  EXPECT_EQ(scan.pids, std::vector<int>{50});
  EXPECT_TRUE(scan.complete);
  scan = probe::segment_attachers_among(77, {50}, probe::Deadline::after(-1), proc_);
  EXPECT_TRUE(scan.timed_out);
  EXPECT_FALSE(scan.complete);
}

// The table every caller of the maps-line rule is held to
// (protocol/tests/maps_line_cases.h): the probe, reading each line from a
// maps file of the fake /proc, judges it as the rule does. A line with a
// newline in it is two lines in a file, so it is left to the rule's test.
TEST_F(FakeProc, JudgesEachLineOfTheSharedMapsTableAsTheRuleDoes) {
  namespace tables = splink::protocol::test_tables;
  const key_t key = static_cast<key_t>(tables::kMapsLineKey);
  fs::path maps = root_ / "maps";
  for (const auto& c : tables::kMapsLineCases) {
    if (c.line.find('\n') != std::string_view::npos) continue;
    SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.line) + "\"");
    std::ofstream(maps) << "55d0-55d1 r-xp 00000000 08:01 1234 /usr/bin/cat\n" << c.line << "\n";
    probe::MapsLook expected =
        c.names_segment ? probe::MapsLook::kFound : probe::MapsLook::kNotFound;
    EXPECT_EQ(
        probe::maps_file_includes_segment(maps, tables::kMapsLineId, probe::Deadline::never(), key),
        expected);
    EXPECT_EQ(probe::maps_include_segment(c.line, tables::kMapsLineId, key), c.names_segment);
  }
}

// A maps file of 200,000 lines and one line longer than the reader's buffer,
// with the segment on the last line: found, streamed through a fixed buffer.
TEST_F(FakeProc, MapsAreStreamedToTheEnd) {
  fs::path maps = root_ / "maps";
  {
    std::ofstream out(maps);
    for (int i = 0; i < 200000; ++i) out << "7f00-7f10 r--p 00000000 08:01 1234 /usr/lib/x.so\n";
    // A long line that ends like a segment's: a piece of it must not match.
    out << "7f00-7f10 rw-s 00000000 00:01 1 /" << std::string(20000, 'a')
        << " 7f00-7f10 rw-s 00000000 00:01 77 /SYSV000044b4\n";
    out << "7f00-7f10 rw-s 00000000 00:01 77 /SYSV000044b4";  // no newline at the end
  }
  EXPECT_EQ(probe::maps_file_includes_segment(maps, 77, probe::Deadline::never()),
            probe::MapsLook::kFound);
  EXPECT_EQ(probe::maps_file_includes_segment(maps, 78, probe::Deadline::never()),
            probe::MapsLook::kNotFound);
  EXPECT_EQ(probe::maps_file_includes_segment(maps, 77, probe::Deadline::after(-1)),
            probe::MapsLook::kTimedOut);
  EXPECT_EQ(probe::maps_file_includes_segment(root_ / "none", 77, probe::Deadline::never()),
            probe::MapsLook::kVanished);
}

TEST_F(FakeProc, LineReaderSplitsLongLinesAndKeepsTheRest) {
  fs::path file = root_ / "lines";
  std::ofstream(file) << "a\n" << std::string(20000, 'x') << "\nb\n\nc";
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  probe::LineReader reader(fd);
  std::vector<std::string> lines;
  std::vector<bool> truncated;
  std::string_view line;
  while (reader.next(line)) {
    lines.emplace_back(line.size() > 8 ? "long" : std::string(line));
    truncated.push_back(reader.truncated());
  }
  close(fd);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "long", "b", "", "c"}));
  EXPECT_EQ(truncated, (std::vector<bool>{false, true, false, false, false}));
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
  info.holders_looked = true;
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

  auto attachers = [id] {
    return probe::segment_attachers(id, probe::kProcRoot, probe::Deadline::never(), IPC_PRIVATE);
  };
  probe::PidScan attached = attachers();
  shmdt(address);
  probe::PidScan detached = attachers();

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
