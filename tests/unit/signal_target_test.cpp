// Whom an exchange signals. ServicePid lies in a world-writable segment, so
// the library signals it only when it names another process that has this
// segment attached (a thread's id names its process); any other value ends
// the call at once, unsignalled, with the region detached and the lock
// released. The check reads /proc with the lock free; under the lock the
// exchange confirms that ServicePid still holds the checked value, and
// checks a changed one again (at most three values per attempt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay.h"
#include "unit_support.h"

namespace {

namespace fk = splink::fake;

constexpr int kOwnThread = 4243;     // a thread of the test's own process
constexpr int kServiceThread = 778;  // a thread of the relay service
constexpr int kBystander = 5151;     // a live process without the segment
constexpr int kGone = 9999;          // no such process
constexpr int kOtherClient = 6060;   // another process with the segment attached

class SignalTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fk::reset();
    fk::start_service();
    handle_ = fk::open_handle(0, 4);
    fk::World& w = fk::world();
    w.thread_groups = {{kOwnThread, w.pid}, {kServiceThread, fk::kServicePid}};
    w.live_pids = {kBystander};
    w.segment_holders.insert(kOtherClient);
    fk::answer_requests();
    fk::forget_history();
  }

  int exchange() {
    std::vector<unsigned char> buffer(SPLINK_MAX_REPLY_LENGTH, 0);
    const unsigned char request[] = {1, 1, 0, 0, 0, 0, 0x10};
    std::copy(std::begin(request), std::end(request), buffer.begin());
    return SystemDataIO(handle_, buffer.data(), 0);
  }

  int handle_ = -1;
};

using Probe = fk::World::Probe;
using Pids = std::vector<int>;

// The pids looked at, and that none was looked at with the lock held.
Pids probed_unlocked() {
  Pids pids;
  for (const Probe& probe : fk::world().probes) {
    EXPECT_FALSE(probe.lock_held) << "pid " << probe.pid << " looked at under the lock";
    pids.push_back(probe.pid);
  }
  return pids;
}

// Writes the values into ServicePid in turn, one right after each look into
// /proc, as another process may between the check and the lock.
void change_service_pid_after_each_probe(Pids values) {
  auto next = std::make_shared<size_t>(0);
  fk::world().on_probe = [values, next](int) {
    if (*next < values.size()) fk::region()->ServicePid = values[(*next)++];
  };
}

std::vector<std::string> trace_tail(size_t n) {
  const auto& trace = fk::world().trace;
  return {trace.end() - static_cast<long>(std::min(n, trace.size())), trace.end()};
}

TEST_F(SignalTargetTest, OnlyAnotherProcessWithTheSegmentAttachedIsSignalled) {
  struct Case {
    const char* name;
    int service_pid;
    bool proc_readable;
    bool signalled;
  } cases[] = {
      {"the relay service", fk::kServicePid, true, true},
      {"another client with the segment attached", kOtherClient, true, true},
      {"the calling process itself", fk::world().pid, true, false},
      {"a thread of the calling process", kOwnThread, true, false},
      {"a thread of the relay service: kill reaches the service", kServiceThread, true, true},
      {"a live process without the segment", kBystander, true, false},
      {"a process that no longer exists", kGone, true, false},
      {"the relay service, with /proc unreadable", fk::kServicePid, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fk::forget_history();
    fk::world().proc_readable = c.proc_readable;
    fk::region()->ServicePid = c.service_pid;
    int rc = exchange();
    if (c.signalled) {
      EXPECT_EQ(rc, RC_SUCCESS);
      EXPECT_EQ(fk::world().signals, std::vector<int>{c.service_pid});
    } else {
      EXPECT_EQ(rc, RC_SYSTEM_ERROR);
      EXPECT_TRUE(fk::world().signals.empty());
      EXPECT_TRUE(fk::world().pauses_us.empty()) << "no completion poll under the lock";
      EXPECT_EQ(fk::world().lock_takes, 1);
    }
    splink::unit::expect_frame_closed();
  }
}

TEST_F(SignalTargetTest, TheCheckReadsProcWithTheLockFree) {
  struct Case {
    const char* name;
    int service_pid;
    int rc;
  } cases[] = {
      {"the relay service", fk::kServicePid, RC_SUCCESS},
      {"a live process without the segment", kBystander, RC_SYSTEM_ERROR},
      {"a process that no longer exists", kGone, RC_SYSTEM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fk::forget_history();
    fk::region()->ServicePid = c.service_pid;
    EXPECT_EQ(exchange(), c.rc);
    EXPECT_EQ(probed_unlocked(), Pids{c.service_pid});
    EXPECT_EQ(fk::world().lock_takes, 1);
    splink::unit::expect_frame_closed();
  }
}

// ServicePid changes between the check and the lock: the new value is
// checked with the lock released, and only a checked value is signalled.
TEST_F(SignalTargetTest, AChangedServicePidIsCheckedAgainBeforeItIsSignalled) {
  struct Case {
    const char* name;
    int checked_first;
    int changed_to;
    Pids probed;
    Pids signalled;
    int rc;
  } cases[] = {
      {"the service, then another holder of the segment",
       fk::kServicePid,
       kOtherClient,
       {fk::kServicePid, kOtherClient},
       {kOtherClient},
       RC_SUCCESS},
      {"a bystander, then the service",
       kBystander,
       fk::kServicePid,
       {kBystander, fk::kServicePid},
       {fk::kServicePid},
       RC_SUCCESS},
      {"the service, then a process that is gone",
       fk::kServicePid,
       kGone,
       {fk::kServicePid, kGone},
       {},
       RC_SYSTEM_ERROR},
      {"the service, then the caller itself (refused without a look)",
       fk::kServicePid,
       fk::world().pid,
       {fk::kServicePid},
       {},
       RC_SYSTEM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fk::forget_history();
    fk::region()->ServicePid = c.checked_first;
    change_service_pid_after_each_probe({c.changed_to});
    EXPECT_EQ(exchange(), c.rc);
    EXPECT_EQ(probed_unlocked(), c.probed);
    EXPECT_EQ(fk::world().signals, c.signalled);
    EXPECT_EQ(fk::world().lock_takes, 2) << "released for the second check, then retaken";
    splink::unit::expect_frame_closed();
  }
}

// A writer that changes ServicePid after every check cannot keep the caller
// looping: the third changed value ends the attempt as a refused target.
TEST_F(SignalTargetTest, AServicePidThatKeepsChangingEndsRefusedAfterThreeChecks) {
  change_service_pid_after_each_probe(
      {kOtherClient, fk::kServicePid, kOtherClient, fk::kServicePid, kOtherClient});
  EXPECT_EQ(exchange(), RC_SYSTEM_ERROR);
  EXPECT_EQ(probed_unlocked(), (Pids{fk::kServicePid, kOtherClient, fk::kServicePid}));
  EXPECT_TRUE(fk::world().signals.empty());
  EXPECT_TRUE(fk::world().pauses_us.empty()) << "no completion poll";
  EXPECT_EQ(fk::world().lock_takes, 3);
  EXPECT_EQ(trace_tail(3), (std::vector<std::string>{"shmdt", "close", "unlink"}))
      << "detached, then the lock released once";
  splink::unit::expect_frame_closed();
}

// The retake after a second check draws on the attempt's 45 lock tries: a
// lock that another process takes meanwhile ends the call after 45 tries in
// all, 43 one-second pauses between them, as a lock never obtained does.
TEST_F(SignalTargetTest, TheRetakeSharesTheAttemptsLockTries) {
  // The first check's value changes; during the second check, with the lock
  // released, another process takes the lock and keeps it.
  int probes = 0;
  fk::world().on_probe = [&probes](int) {
    if (++probes == 1) fk::region()->ServicePid = kOtherClient;
    if (probes == 2) fk::world().lock_held = true;
  };
  EXPECT_EQ(exchange(), RC_TIMEOUT);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(fk::world().lock_create_calls, 45);
  EXPECT_EQ(fk::pauses_of(splink::unit::kSecond), 43);
  EXPECT_TRUE(fk::world().signals.empty());
  fk::world().lock_held = false;  // the other process lets go
  splink::unit::expect_frame_closed();
}

// The heartbeat is an exchange too: a ServicePid naming the caller ends it
// with its failure code instead of ending the caller.
TEST_F(SignalTargetTest, HeartbeatNamingItsOwnProcessFailsUnsignalled) {
  fk::region()->ServicePid = fk::world().pid;
  EXPECT_EQ(RegisterForReverseHB(handle_), RC_HB_FAILED);
  EXPECT_TRUE(fk::world().signals.empty());
  splink::unit::expect_frame_closed();
}

}  // namespace
