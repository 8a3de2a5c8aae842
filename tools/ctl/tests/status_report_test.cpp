// The status report: its JSON field names (an interface), the problems it
// finds in each stuck state, and that the text puts them first.
#include "status_report.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "ops_fixture.h"

namespace splinkctl {
namespace {

using namespace splinkctl::testing;

// A scan that names the service pid and is complete, as a healthy system gives it. The second
// value tells an empty but complete list (not attached) from one that may lack entries (not
// verified).
probe::PidScan attached_service() { return {{kServicePid}, true}; }

// Keeps the report's order and any repeats, so comparing with an expected list also catches a
// problem listed twice or out of turn.
std::vector<std::string> problem_ids(const StatusReport& report) {
  std::vector<std::string> ids;
  for (const Problem& p : report.problems) ids.push_back(p.id);
  return ids;
}

// Whole JSON objects are compared for the service, nodes, handles and lock, so a field renamed,
// added or dropped there fails here.
TEST(StatusReport, AHealthyRegionInTheJsonInterface) {
  auto region = ready_region(2);
  region->Nodes[1].EventWriteIndex = 5;
  take_handle(*region, 3, 200, 1);
  // Records are indexed one below the handle number, so handle 3 has Records[2], while Slots is
  // indexed by the handle itself.
  region->Records[2].EventsRegistered = 1;
  region->Records[2].EventWaiting = 1;
  StatusReport report =
      make_status_report(*region, no_lock(), alive({kServicePid, 200}), attached_service());
  EXPECT_TRUE(report.problems.empty());

  Json json = status_json(report);
  EXPECT_EQ(json["service"], Json::parse(R"({"pid":100,"alive":true,"attached":true})"));
  EXPECT_EQ(json["sp_count"], 2);
  EXPECT_EQ(json["reset_in_progress"], false);
  EXPECT_EQ(json["nodes"], Json::parse(R"([{"node":0,"state":1,"write_index":0},
                                           {"node":1,"state":1,"write_index":5}])"));
  EXPECT_EQ(json["handles"], Json::parse(R"([{"handle":3,"pid":200,"pid_alive":true,"node":1,
      "buffer_size":4096,"heartbeat_active":false,"events_registered":true,
      "event_waiting":true,"withdrawal_pending":false}])"));
  // Without a lock file the holders are known to be none, hence [] even though nobody looked; null
  // is kept for holders that could not be determined.
  EXPECT_EQ(json["lock"], Json::parse(R"({"present":false,"age_seconds":null,"holders":[],
      "stale":false,"directory_writable":true,"holders_looked":false,
      "holders_timed_out":false,"foreign_readers":[],"owner_uid":null})"));
  EXPECT_EQ(json["segment_filled"], true);
  // named stays empty although the scan passed in lists the service pid, and count is null, not 0.
  EXPECT_EQ(json["attachers"], Json::parse(R"({"named":[],"count":null})"));
  EXPECT_EQ(status_exit_code(report.problems), 0);
  EXPECT_EQ(json["problems"], Json::array());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(status_text(report).rfind("no problems found", 0), 0u);
}

// One state to judge: change is applied to a fresh ready region, the lock, pids and attachers are
// passed as they are, and expected holds the full list of ids in order.
struct ProblemCase {
  const char* name;
  std::function<void(SharedRegion&)> change;
  probe::LockInfo lock;
  FakePids pids;
  probe::PidScan attachers;
  std::vector<std::string> expected;
};

// Each case departs from a healthy region in one respect, so the exact list also proves that no
// second problem is raised for the same cause. A service that is gone, for example, is not
// reported as unattached too.
TEST(StatusReport, NamesEachProblemWithItsFix) {
  // Age and holders together decide the lock cases. With no holder found, 30 s gives stale_lock
  // and 3 s gives nothing; with holder 555, 60 s gives lock_held_long and 2 s nothing. At 30 s
  // with an incomplete walk, the absence of a holder proves nothing, so the result is
  // lock_holders_unknown.
  const ProblemCase cases[] = {
      {"no service pid",
       [](SharedRegion& r) { r.ServicePid = 0; },
       no_lock(),
       alive({}),
       attached_service(),
       {"service_not_running"}},
      {"service gone",
       [](SharedRegion&) {},
       no_lock(),
       alive({}),
       {{}, true},
       {"service_not_running"}},
      {"pid alive, segment not attached",
       [](SharedRegion&) {},
       no_lock(),
       alive({kServicePid}),
       {{}, true},
       {"service_not_attached"}},
      // The library signals only a process it sees with the segment
      // attached: one whose mappings it cannot read is refused.
      {"attachers unreadable",
       [](SharedRegion&) {},
       no_lock(),
       alive({kServicePid}),
       {{}, false},
       {"service_not_verified"}},
      {"SpCount 0",
       [](SharedRegion& r) { r.SpCount = 0; },
       no_lock(),
       alive({kServicePid}),
       attached_service(),
       {"no_sp"}},
      {"reset",
       [](SharedRegion& r) { r.ResetInProgress = 1; },
       no_lock(),
       alive({kServicePid}),
       attached_service(),
       {"reset_in_progress"}},
      {"dead owner",
       [](SharedRegion& r) { take_handle(r, 4, 300, 0); },
       no_lock(),
       alive({kServicePid}),
       attached_service(),
       {"dead_handles"}},
      {"table full",
       [](SharedRegion& r) {
         // Handles count from 1 up to and including SPLINK_MAX_HANDLE. Owner 200 is alive in this
         // case, so the full table is reported without dead_handles beside it.
         for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) take_handle(r, h, 200, 0);
       },
       no_lock(),
       alive({kServicePid, 200}),
       attached_service(),
       {"no_free_handle"}},
      {"stale lock",
       [](SharedRegion&) {},
       lock_file(30, {}),
       alive({kServicePid}),
       attached_service(),
       {"stale_lock"}},
      {"young lock without holder",
       [](SharedRegion&) {},
       lock_file(3, {}),
       alive({kServicePid}),
       attached_service(),
       {}},
      {"holders unknown",
       [](SharedRegion&) {},
       lock_file(30, {}, false),
       alive({kServicePid}),
       attached_service(),
       {"lock_holders_unknown"}},
      {"held long",
       [](SharedRegion&) {},
       lock_file(60, {555}),
       alive({kServicePid}),
       attached_service(),
       {"lock_held_long"}},
      {"held briefly",
       [](SharedRegion&) {},
       lock_file(2, {555}),
       alive({kServicePid}),
       attached_service(),
       {}},
  };
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new region per case, so that one change cannot leak into the next.
    auto region = ready_region();
    c.change(*region);
    StatusReport report = make_status_report(*region, c.lock, c.pids, c.attachers);
    EXPECT_EQ(problem_ids(report), c.expected);
    for (const Problem& p : report.problems) EXPECT_FALSE(p.fix.empty());
  }
}

TEST(StatusReport, ProblemsComeFirstInTheText) {
  auto region = ready_region();
  take_handle(*region, 7, 300, 1);
  StatusReport report =
      make_status_report(*region, lock_file(30, {}), alive({kServicePid}), attached_service());
  std::string text = status_text(report);
  EXPECT_EQ(text.rfind("PROBLEMS\n", 0), 0u) << text;
  // The lock's fix must precede the handles' fix, and both the service line. A text that is
  // missing gives npos, the largest position, and so fails as the left side of a comparison.
  EXPECT_LT(text.find("splinkctl recover --stale-lock"), text.find("--dead-handles"));
  EXPECT_LT(text.find("splinkctl recover --dead-handles"), text.find("service "));
  EXPECT_NE(text.find("pid 100 alive, segment attached"), std::string::npos) << text;
}

// An incomplete walk makes holders null whether or not it found somebody. stale differs: with
// nobody found it is unknown and null, but one holder is enough to make it false.
TEST(StatusReport, UnknownHoldersAreNullNotAGuess) {
  Json lock = lock_json(lock_file(30, {}, false));
  EXPECT_TRUE(lock["holders"].is_null());
  EXPECT_TRUE(lock["stale"].is_null());
  EXPECT_EQ(lock["age_seconds"], 30.0);
  // A holder found proves the lock held, but the list may be short of others.
  lock = lock_json(lock_file(30, {555}, false));
  EXPECT_TRUE(lock["holders"].is_null());
  EXPECT_EQ(lock["stale"], false);
  // A complete walk gives the list itself, and the age is cut to one decimal: 12.34 becomes 12.3.
  lock = lock_json(lock_file(12.34, {555}));
  EXPECT_EQ(lock["holders"], Json::array({555}));
  EXPECT_EQ(lock["age_seconds"], 12.3);
}

// A segment a client created (shmget with IPC_CREAT) and no relay service
// filled: all zero. One problem, no handle rows (all 255 slots read Free 0).
TEST(StatusReport, AZeroFilledSegmentIsOneProblemWithoutHandles) {
  auto region = std::make_unique<SharedRegion>();
  std::memset(region.get(), 0, sizeof(SharedRegion));
  // ServicePid is 0 and no pid is alive, so nothing suggests a relay service at work. SpCount 0
  // and the missing service would be problems of their own in a filled region; here the one id
  // replaces them.
  StatusReport report = make_status_report(*region, no_lock(), alive({}), {{}, true});
  EXPECT_EQ(problem_ids(report), std::vector<std::string>{"segment_not_filled"});
  EXPECT_TRUE(report.handles.empty());
  EXPECT_EQ(status_exit_code(report.problems), 5);
  std::string text = status_text(report);
  EXPECT_EQ(text.find("  handle "), std::string::npos) << text;  // no handle rows
  EXPECT_NE(text.find("start the relay service"), std::string::npos) << text;
  EXPECT_EQ(status_json(report)["segment_filled"], false);

  // A region the relay service filled and left (ServicePid gone, SpCount 0)
  // is not "unfilled": its handles are still listed.
  auto left = ready_region(0);
  // ServicePid still holds 100 here, though that process is gone, and SpCount is 0. Owner 300 is
  // gone as well, and its handle must still get a row.
  take_handle(*left, 2, 300, 0);
  report = make_status_report(*left, no_lock(), alive({}), {{}, true});
  EXPECT_FALSE(report.unfilled);
  EXPECT_EQ(report.handles.size(), 1u);
  // And a zero region whose ServicePid is alive is the relay service starting.
  region->ServicePid = kServicePid;
  // The scan is complete and names nobody, so a live ServicePid is enough by itself; the segment
  // need not be attached yet.
  EXPECT_FALSE(make_status_report(*region, no_lock(), alive({kServicePid}), {{}, true}).unfilled);
}

// A problem with the segment or the relay service gives 5, the others listed here give 12, and no
// problem gives 0. Position does not matter: stale_lock ahead of service_not_attached still gives
// 5.
TEST(StatusExitCode, FivePrecedesTwelve) {
  struct Case {
    std::vector<std::string> problems;
    int expected;
  } cases[] = {
      {{}, 0},
      {{"stale_lock"}, 12},
      {{"dead_handles", "no_free_handle"}, 12},
      {{"lock_holders_unknown"}, 12},
      {{"service_not_running"}, 5},
      {{"stale_lock", "service_not_attached"}, 5},
      {{"service_not_verified"}, 5},
      {{"segment_not_filled"}, 5},
      {{"no_sp", "reset_in_progress"}, 12},
      {{"reset_in_progress"}, 12},
      {{"no_segment"}, 5},
      {{"segment_unusable", "stale_lock"}, 5},
  };
  for (const Case& c : cases) {
    std::vector<Problem> problems;
    // Text and fix are the same throughout, so the exit code can depend on nothing but the ids.
    for (const std::string& id : c.problems) problems.push_back({id, "text", "fix"});
    EXPECT_EQ(status_exit_code(problems), c.expected) << ::testing::PrintToString(c.problems);
  }
}

// The service pid comes first, then the owners. Handle 5 is taken but its Pid 0 is no process, and
// handle 8 has a pid but is free, so neither 0 nor 400 may appear.
TEST(StatusReport, NamedPidsAreTheServiceAndTakenRecords) {
  auto region = ready_region();
  take_handle(*region, 2, 300, 0);
  take_handle(*region, 5, 0, 0);  // names no process
  region->Records[7].Pid = 400;   // handle 8 free: its record means nothing
  EXPECT_EQ(named_pids(*region), (std::vector<int>{kServicePid, 300}));
}

// A foreign reader is shown but does not count as a holder: at 30 s the lock is stale in spite of
// pid 700.
TEST(StatusReport, ForeignReadersAndAnUnlookedLockInTheText) {
  probe::LockInfo lock = lock_file(30, {});
  lock.foreign_readers = {700};
  // The region is destroyed at the end of this statement while the report is read afterwards, so a
  // report must not point into the region it was made from.
  StatusReport report =
      make_status_report(*ready_region(), lock, alive({kServicePid}), attached_service());
  EXPECT_EQ(problem_ids(report), std::vector<std::string>{"stale_lock"});
  EXPECT_NE(status_text(report).find("read-only by pid 700"), std::string::npos);
  EXPECT_EQ(lock_json(lock)["foreign_readers"], Json::array({700}));

  probe::LockInfo young = lock_file(3, {});
  // The empty list of holders means nothing when nobody looked, so it becomes null. stale can
  // still be answered, because 3 s alone rules it out.
  young.holders_looked = false;
  EXPECT_TRUE(lock_json(young)["holders"].is_null());
  EXPECT_EQ(lock_json(young)["stale"], false);  // too young, whoever holds it
}

TEST(StatusReport, LockDirectoryProblems) {
  probe::LockInfo missing = no_lock();
  // A missing directory is not writable either, yet the missing one alone is to be listed.
  missing.directory_exists = missing.directory_writable = false;
  probe::LockInfo read_only = no_lock();
  read_only.directory_writable = false;
  auto ids = [](const std::vector<Problem>& problems) {
    std::vector<std::string> out;
    for (const Problem& p : problems) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(lock_problems(missing)), std::vector<std::string>{"lock_directory_missing"});
  EXPECT_EQ(ids(lock_problems(read_only)), std::vector<std::string>{"lock_directory_not_writable"});
}

// A lock directory others control, and a lock file system that is full:
// status lists them; only what keeps the lock file from being created makes
// a call wait (the pre-check's lock_directory_problem).
TEST(StatusReport, UnsafeOrFullLockDirectories) {
  using Verdict = probe::DirectoryTrust::Verdict;
  // listed is what status reports, named a part of its text, and blocks_calls whether
  // lock_directory_problem reports something too. The two answers may differ: an unsafe directory
  // is listed but holds up no call.
  struct Case {
    const char* what;
    std::function<void(probe::LockInfo&)> change;
    std::vector<std::string> listed;
    const char* named;
    bool blocks_calls;
  } cases[] = {
      {"root's alone",
       [](probe::LockInfo& l) {
         l.directory_trust = {Verdict::kRootsAlone, 0, 0755, "/d"};
       },
       {},
       "",
       false},
      {"another user's",
       [](probe::LockInfo& l) {
         l.directory_trust = {Verdict::kNotOwnedByRoot, 1000, 0755, "/d"};
       },
       {"lock_directory_unsafe"},
       "is owned by uid 1000, not root",
       false},
      {"anyone's",
       [](probe::LockInfo& l) {
         // The verdict is set by hand, not derived from the mode. The mode has to come out in
         // octal, as 1777, with the sticky bit kept.
         l.directory_trust = {Verdict::kWritableByOthers, 0, 01777, "/d"};
       },
       {"lock_directory_unsafe"},
       "(mode 1777)",
       false},
      {"in a directory others may rename it in",
       [](probe::LockInfo& l) {
         // For this verdict the path, uid and mode are those of the parent, which the message
         // names in place of the lock directory itself.
         l.directory_trust = {Verdict::kParentReplaceable, 0, 0777, "/var/lock"};
       },
       {"lock_directory_unsafe"},
       "lies in /var/lock (uid 0, mode 0777)",
       false},
      {"no inode left",
       [](probe::LockInfo& l) { l.no_free_inodes = l.no_free_space = true; },
       {"lock_filesystem_full"},
       "no free inode",
       true},
      {"no block left",
       [](probe::LockInfo& l) { l.no_free_space = true; },
       {"lock_filesystem_full"},
       "no free space",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe::LockInfo lock = no_lock();
    c.change(lock);
    StatusReport report =
        make_status_report(*ready_region(), lock, alive({kServicePid}), attached_service());
    EXPECT_EQ(problem_ids(report), c.listed);
    EXPECT_NE(status_text(report).find(c.named), std::string::npos) << status_text(report);
    // With both flags set the inode shortage is the one named, and it blocks calls; a shortage of
    // space alone is listed without blocking them.
    EXPECT_EQ(lock_directory_problem(lock).has_value(), c.blocks_calls);
  }
}

// ResetInProgress is told as read, whatever the word: any nonzero value is a
// reset in progress to the library.
TEST(StatusReport, TheResetWordAsRead) {
  // Negative words are included because a test for 1 or for greater than zero would miss them;
  // INT32_MIN also has no positive counterpart in 32 bits.
  for (std::int32_t word : {1, -3, INT32_MIN}) {
    SCOPED_TRACE(word);
    auto region = ready_region();
    region->ResetInProgress = word;
    StatusReport report =
        make_status_report(*region, no_lock(), alive({kServicePid}), attached_service());
    // The closing parenthesis ends the number, so a longer one that merely starts alike cannot
    // match. For -3 the problem must hold "ResetInProgress -3)" and the status text "yes
    // (ResetInProgress -3)".
    const std::string as_read = "ResetInProgress " + std::to_string(word) + ")";
    // Stops the test on a mismatch, since the next check reads problems[0], which an empty list
    // does not have.
    ASSERT_EQ(problem_ids(report), std::vector<std::string>{"reset_in_progress"});
    EXPECT_NE(report.problems[0].text.find(as_read), std::string::npos) << report.problems[0].text;
    EXPECT_NE(status_text(report).find("yes (" + as_read), std::string::npos);
  }
}

}  // namespace
}  // namespace splinkctl
