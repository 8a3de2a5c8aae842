// The diagnosis module: findings lead to problems (one sentence table), to
// the waits a call will sit in and the progress lines, and to the refusal
// of a call that cannot succeed. The waits are checked against
// protocol/budgets.h, never against copies of its numbers.
#include "diagnosis.h"

#include <gtest/gtest.h>
#include <splink.h>

#include <functional>

#include "protocol/budgets.h"

namespace splinkctl {
namespace {

namespace pb = splink::protocol;

TEST(Diagnosis, FiveRefusalsAreToldApartFromAServiceThatNeverAnswers) {
  // The fields are the return code, the reset word before and after the call, and the last status
  // seen. The sentence needs a timeout, a reset word that went from 0 to 1 and a positive last
  // status; the cases that expect an empty text each break one of these conditions.
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, 3}),
            "the SP refused 5 times (last status 3); the library declared a reset; the relay "
            "service must clear it");
  EXPECT_NE(explain_exchange({RC_TIMEOUT, 0, 1, 22}).find("(last status 22)"), std::string::npos);
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 0, 3}), "") << "no reset declared: no answer";
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 1, 1, 3}), "") << "the reset was there before";
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, std::nullopt}), "");
  EXPECT_EQ(explain_exchange({RC_TIMEOUT, 0, 1, -1}), "") << "never answered";
  EXPECT_EQ(explain_exchange({RC_SUCCESS, 0, 1, 3}), "");
  EXPECT_EQ(attempt_note(22), "the SP's last answer was status 22: busy, the library pauses " +
                                  seconds_text(pb::kBusyPauseSeconds) +
                                  " and tries again (5 attempts in all)");
  EXPECT_EQ(attempt_note(3),
            "the SP's last answer was status 3: a failure, the library tries again (5 attempts "
            "in all)");
  // An absent status, 0 and -1 report no refusal, so there is no failed attempt to describe and
  // the note is empty.
  for (std::optional<std::int32_t> none : {std::optional<std::int32_t>{}, {0}, {-1}}) {
    EXPECT_EQ(attempt_note(none), "");
  }
  EXPECT_EQ(reply_status_failure(0), "");
  EXPECT_EQ(reply_status_failure(0xc1), "the SP answered with Status 0xc1");
}

Findings healthy() {
  Findings f;
  f.segment = Findings::Segment::kOk;
  f.service = Findings::Service::kAlive;
  f.service_pid = 42;
  f.service_attached = true;
  f.sp_count = 2;
  f.node = 0;
  f.node_state = 1;
  f.lock.directory_exists = f.lock.directory_writable = true;
  return f;
}

// The library's waits as protocol/budgets.h states and totals them.
constexpr double kReadinessS = pb::kReadinessWaitSeconds;
// An exchange has its own readiness wait, counted as rounds times the pause between them, so it is
// kept apart from the readiness wait of the other calls.
constexpr double kExchangeReadinessS = pb::kExchangeReadinessRounds * pb::kWaitPauseSeconds;
constexpr double kLockS = pb::kLockWaitSeconds;
// An open whose node is not ready spends its whole budget but the lock.
constexpr double kOpenNodeS = pb::kOpenSeconds - pb::kLockWaitSeconds;
constexpr double kEventsNodeS = pb::kEventNodePauses * pb::kWaitPauseSeconds;
constexpr double kReplyPollS = pb::kReplyPollSeconds;

TEST(WaitModel, HealthyServiceMeansNoWait) {
  for (Call call : {Call::kOpen, Call::kExchange, Call::kEvents, Call::kHeartbeat, Call::kClose}) {
    Prediction p = predict(call, healthy());
    EXPECT_FALSE(p.will_wait()) << call_name(call);
    EXPECT_TRUE(p.causes.empty()) << call_name(call);
  }
}

TEST(WaitModel, EachFindingGivesItsWaitAndCause) {
  struct Case {
    const char* name;
    Call call;
    std::function<void(Findings&)> change;
    double seconds;
    std::string cause;  // the start of the first cause
  };
  const Case cases[] = {
      {"no segment", Call::kOpen,
       [](Findings& f) {
         f = Findings{};
         f.node = 0;
       },
       kReadinessS, "no relay-service segment: the relay service is not running"},
      {"service gone", Call::kEvents,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.sp_count = 0;
       },
       kReadinessS, "the relay service is not running: ServicePid 42 is not a live process"},
      {"service gone, exchange", Call::kExchange,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.sp_count = 0;
       },
       kExchangeReadinessS, "the relay service is not running"},
      // The library signals only a live process with the segment attached:
      // a relay killed with the words still ready fails the exchange at
      // once, with no reply poll.
      {"crashed, words still ready", Call::kExchange,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.service_attached.reset();
       },
       0, "the relay service is not running: ServicePid 42 is not a live process"},
      {"crashed, open", Call::kOpen,
       [](Findings& f) {
         f.service = Findings::Service::kGone;
         f.service_attached.reset();
       },
       0, "the relay service is not running"},
      {"bystander pid, heartbeat", Call::kHeartbeat,
       [](Findings& f) { f.service_attached = false; }, 0,
       "ServicePid 42 is a live process without the segment attached"},
      {"reset", Call::kHeartbeat, [](Findings& f) { f.reset_in_progress = 1; }, kReadinessS,
       "a reset is in progress (ResetInProgress 1): the relay service must clear it"},
      {"node without SP", Call::kOpen,
       [](Findings& f) {
         f.node = 5;
         f.node_state = 0;
       },
       kOpenNodeS, "node 5 has no SP (State 0)"},
      {"node 16", Call::kOpen,
       [](Findings& f) {
         f.node = 16;
         f.node_state.reset();
       },
       0, "node 16 does not exist"},
      {"node without SP, events", Call::kEvents, [](Findings& f) { f.node_state = 0; }, 0,
       "node 0 has no SP"},
      {"node not ready, events", Call::kEvents, [](Findings& f) { f.node_state = 2; }, kEventsNodeS,
       "node 0 is not ready (State 2)"},
      {"node not ready, exchange", Call::kExchange, [](Findings& f) { f.node_state = 2; }, 0,
       "node 0 is not ready (State 2)"},
      {"lock present", Call::kOpen,
       [](Findings& f) {
         f.lock.present = true;
         f.lock.age_seconds = 30;
       },
       kLockS, "the lock file /var/lock/subsys/sprelayd is present (30 s old"},
      {"not root", Call::kHeartbeat, [](Findings& f) { f.lock.directory_writable = false; }, kLockS,
       "the lock directory /var/lock/subsys is not writable for this user"},
      {"no lock dir", Call::kClose, [](Findings& f) { f.lock.directory_exists = false; }, kLockS,
       "the lock directory /var/lock/subsys is missing"},
      {"no inode for the lock file", Call::kExchange,
       [](Findings& f) { f.lock.no_free_inodes = true; }, kLockS,
       "the lock directory /var/lock/subsys is on a file system with no free inode"},
      // Told, but the lock works: no wait foreseen.
      {"a lock directory others control", Call::kOpen,
       [](Findings& f) {
         f.lock.directory_trust = {probe::DirectoryTrust::Verdict::kNotOwnedByRoot, 1000, 0755,
                                   "/var/lock/subsys"};
       },
       0, "the lock directory /var/lock/subsys is owned by uid 1000, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings f = healthy();
    c.change(f);
    Prediction p = predict(c.call, f);
    EXPECT_EQ(p.most_seconds(), c.seconds);
    EXPECT_EQ(p.will_wait(), c.seconds > 0);
    ASSERT_FALSE(p.causes.empty());
    EXPECT_EQ(p.causes[0].substr(0, c.cause.size()), c.cause);
  }
}

// Without a foreseen wait, a call's progress line bounds it by the budgets
// the library's own totals give.
TEST(WaitModel, UsualWaitsAreTheLibrarysBudgets) {
  // An exchange is bounded by the lock wait plus the reply poll, and events by one frame plus the
  // pauses for a node that is not ready.
  const struct {
    Call call;
    double seconds;
  } cases[] = {
      {Call::kOpen, pb::kOpenSeconds},
      {Call::kExchange, pb::kLockWaitSeconds + pb::kReplyPollSeconds},
      {Call::kClose, pb::kFrameSeconds},
      {Call::kHeartbeat, pb::kFrameSeconds},
      {Call::kEvents, pb::kFrameSeconds + kEventsNodeS},
  };
  for (const auto& c : cases) {
    std::string line = progress_line(c.call, predict(c.call, healthy()), 3);
    EXPECT_NE(line.find("at most " + seconds_text(c.seconds)), std::string::npos) << line;
  }
}

TEST(WaitModel, TextsAndTheWaitLimit) {
  Findings f = healthy();
  f.sp_count = 0;
  Prediction p = predict(Call::kOpen, f);
  const std::string most = seconds_text(kReadinessS);
  // One wait: its share is the whole, said once.
  EXPECT_EQ(prediction_text(Call::kOpen, p), "OpenSPDriverNode will wait up to " + most +
                                                 ": for the relay service to report SPs "
                                                 "(SpCount 0)");
  EXPECT_EQ(progress_line(Call::kOpen, p, 12.7),
            "OpenSPDriverNode: waiting for the relay service to report SPs (SpCount 0); 12 s so "
            "far, at most " +
                most);
  EXPECT_EQ(p.most_seconds(), kReadinessS);
  EXPECT_EQ(progress_line(Call::kExchange, predict(Call::kExchange, healthy()), 3),
            "SystemDataIO: waiting for the reply (the library holds the lock until its poll "
            "ends); 3 s so far, at most " +
                seconds_text(kLockS + kReplyPollS));
  // A lock file that cannot be created is what the call waits for, not the
  // relay service.
  Findings full = healthy();
  full.lock.no_free_inodes = true;
  EXPECT_EQ(progress_line(Call::kOpen, predict(Call::kOpen, full), 3),
            "OpenSPDriverNode: waiting for the lock file /var/lock/subsys/sprelayd, which cannot "
            "be created (lock_filesystem_full); 3 s so far, at most " +
                seconds_text(kLockS));
  EXPECT_EQ(seconds_text(450), "7 min 30 s");
  EXPECT_EQ(seconds_text(1.5), "1.5 s");
}

// A call is refused when the library would refuse it at once, or, for the
// open, when the node has no SP (its wait ends in RC_OPEN_FAILED); a relay
// service that has found no SP yet, a reset or a node that is not ready
// yet are waits. SpCount is compared with no node.
TEST(Diagnosis, RefusedExactlyWhereTheLibraryRefuses) {
  struct Case {
    const char* name;
    Call call;
    std::function<void(Findings&)> change;
    const char* id;  // nullptr: not refused
  };
  auto gone = [](Findings& f) {
    f.service = Findings::Service::kGone;
    f.service_attached.reset();
  };
  const Case cases[] = {
      {"healthy", Call::kExchange, [](Findings&) {}, nullptr},
      {"no segment", Call::kOpen, [](Findings& f) { f.segment = Findings::Segment::kMissing; },
       "no_segment"},
      {"unreadable segment", Call::kEvents,
       [](Findings& f) { f.segment = Findings::Segment::kUnusable; }, "segment_unusable"},
      {"SpCount -1", Call::kOpen, [](Findings& f) { f.sp_count = -1; }, nullptr},
      {"SpCount -1, exchange", Call::kExchange, [](Findings& f) { f.sp_count = -1; }, nullptr},
      {"SpCount 1, node 1 at State 1", Call::kOpen,
       [](Findings& f) {
         f.sp_count = 1;
         f.node = 1;
       },
       nullptr},
      {"State 0, open", Call::kOpen, [](Findings& f) { f.node_state = 0; }, "node_has_no_sp"},
      {"State 0, events", Call::kEvents, [](Findings& f) { f.node_state = 0; }, "node_has_no_sp"},
      {"State 2, open waits", Call::kOpen, [](Findings& f) { f.node_state = 2; }, nullptr},
      {"State 2, events wait", Call::kEvents, [](Findings& f) { f.node_state = 2; }, nullptr},
      {"State 2, exchange", Call::kExchange, [](Findings& f) { f.node_state = 2; },
       "node_not_ready"},
      {"no SP found yet", Call::kOpen,
       [](Findings& f) {
         f.sp_count = 0;
         f.node_state = 0;
       },
       nullptr},
      {"reset", Call::kHeartbeat, [](Findings& f) { f.reset_in_progress = 1; }, nullptr},
      {"relay gone, exchange", Call::kExchange, gone, "service_not_running"},
      {"relay gone, heartbeat", Call::kHeartbeat, gone, "service_not_running"},
      {"relay gone, open", Call::kOpen, gone, nullptr},
      {"relay gone, events", Call::kEvents, gone, nullptr},
      {"relay gone, no SP: the exchange waits", Call::kExchange,
       [&gone](Findings& f) {
         gone(f);
         f.sp_count = 0;
       },
       nullptr},
      {"bystander", Call::kExchange, [](Findings& f) { f.service_attached = false; },
       "service_not_attached"},
      {"mappings unreadable", Call::kExchange, [](Findings& f) { f.service_attached.reset(); },
       "service_not_verified"},
      {"ServicePid is this process", Call::kExchange, [](Findings& f) { f.own_pid = 42; },
       "service_is_caller"},
      {"ServicePid 0", Call::kHeartbeat,
       [](Findings& f) {
         f.service_pid = 0;
         f.service = Findings::Service::kNotAPid;
         f.service_attached.reset();
       },
       "service_not_running"},
      {"lock present is a wait", Call::kExchange, [](Findings& f) { f.lock.present = true; },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings f = healthy();
    c.change(f);
    std::optional<Problem> cannot = cannot_succeed(c.call, f);
    if (c.id == nullptr) {
      EXPECT_FALSE(cannot) << cannot->text;
    } else {
      ASSERT_TRUE(cannot);
      EXPECT_EQ(cannot->id, c.id);
    }
  }
  // Every call on a missing segment is hopeless; nothing else is, on its own.
  Findings missing;
  EXPECT_EQ(hopeless(missing)->id, "no_segment");
  EXPECT_FALSE(hopeless(healthy()));
}

// The sentences name the library's waits as budgets.h gives them, and every
// id the table is asked for exists (an unknown id would print its name).
TEST(Diagnosis, ProblemSentencesNameTheLibrarysWaits) {
  EXPECT_NE(problem("stale_lock", {"9 s"}).text.find("waits " + seconds_text(pb::kLockWaitSeconds)),
            std::string::npos);
  EXPECT_NE(problem("no_sp").text.find("waits " + seconds_text(pb::kReadinessWaitSeconds)),
            std::string::npos);
  EXPECT_NE(problem("lock_held_long", {"500 s", "7"}).fix.find(seconds_text(pb::kReplyPollSeconds)),
            std::string::npos);
  for (const char* id : {"no_segment",
                         "segment_unusable",
                         "segment_not_filled",
                         "service_not_set_up",
                         "service_gone",
                         "service_not_attached",
                         "service_not_verified",
                         "service_is_caller",
                         "no_sp",
                         "node_has_no_sp",
                         "node_not_ready",
                         "no_such_node",
                         "reset_in_progress",
                         "lock_directory_missing",
                         "lock_directory_not_writable",
                         "lock_present",
                         "stale_lock",
                         "lock_holders_unknown",
                         "lock_held_long",
                         "dead_handles",
                         "no_free_handle"}) {
    Problem p = problem(id, {"A", "B", "C"});
    EXPECT_NE(p.text, id);
    EXPECT_EQ(p.text.find('{'), std::string::npos) << p.text;
    EXPECT_EQ(p.fix.find('{'), std::string::npos) << p.fix;
  }
}

// nodes, status and the pre-check share one list of what keeps calls from
// working.
TEST(Diagnosis, ProblemsOfTheFindings) {
  EXPECT_TRUE(problems_of(healthy()).empty());
  Findings f = healthy();
  f.service = Findings::Service::kGone;
  f.reset_in_progress = 1;
  f.lock.directory_exists = false;
  f.lock.present = true;  // a lock in use is no problem
  std::vector<std::string> ids;
  for (const Problem& p : problems_of(f)) ids.push_back(p.id);
  // The order counts too: service, then reset, then lock. The missing directory gives one entry,
  // and the lock marked present adds none.
  EXPECT_EQ(ids, (std::vector<std::string>{"service_not_running", "reset_in_progress",
                                           "lock_directory_missing"}));
}

}  // namespace
}  // namespace splinkctl
