// The heartbeat's watchdog policy on a virtual clock: a ping after every
// confirmed beat, a tick while a beat is late but within the library's
// bounds (with a journal line at most every 30 s), and silence past them.
#include <gtest/gtest.h>

#include <vector>

#include "workers.h"

namespace splinkctl {
namespace {

using Clock = WatchdogPolicy::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const long kOverdue = sptools::service::kBeatOverdueSeconds;

struct Step {
  long at_ms;
  bool beat;  // a confirmed beat; else the tool's tick
  bool ping;
  std::string journal;  // words the line must hold; empty: no line
};

void run_steps(const std::vector<Step>& steps) {
  Clock::time_point start{};
  WatchdogPolicy policy(start);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    auto now = start + milliseconds(step.at_ms);
    WatchdogPolicy::Action action = step.beat ? policy.on_beat(now) : policy.on_tick(now);
    EXPECT_EQ(action.ping, step.ping);
    if (step.journal.empty()) {
      EXPECT_EQ(action.journal, "");
    } else {
      EXPECT_NE(action.journal.find(step.journal), std::string::npos) << action.journal;
    }
  }
}

TEST(WatchdogPolicy, BeatsOnTimePingOnceEach) {
  // Ticks between regular beats (5 s apart plus an exchange) add nothing.
  run_steps({{20, true, true, ""},
             {3000, false, false, ""},
             {5040, true, true, ""},
             {6000, false, false, ""},
             {10060, true, true, ""},
             {15040, false, false, ""}});
}

TEST(WatchdogPolicy, LateBeatTicksAndTellsTheJournalAtMostEvery30s) {
  std::string exchange = std::to_string(sptools::service::budget::kExchangeSeconds) + " s";
  run_steps({{0, true, true, ""},
             {5500, false, false, ""},  // a beat a little late: no tick yet
             {6000, false, true,
              "no beat confirmed for 6 s; the exchange in progress may take up to " + exchange},
             {9000, false, false, ""},  // less than a tick since the last ping
             {11000, false, true, ""},
             {16000, false, true, ""},
             {36000, false, true, "no beat confirmed for 36 s"},
             {37000, true, true, ""},
             {43000, false, true, "no beat confirmed for 6 s"}});  // a new wait tells again
}

TEST(WatchdogPolicy, NoPingsPastTheLongestBeat) {
  long last_ms = (kOverdue - 1) * 1000;
  run_steps({{0, true, true, ""},
             {last_ms, false, true, "for " + std::to_string(kOverdue - 1) + " s"},
             {kOverdue * 1000, false, false, "no more watchdog pings"},
             {kOverdue * 1000 + 5000, false, false, ""},  // said once
             {kOverdue * 1000 + 9000, true, true, ""}});  // a beat after all: pings again
}

TEST(WatchdogPolicy, BeforeTheFirstBeatTheStartCountsAsTheLastBeat) {
  run_steps({{5900, false, false, ""}, {6000, false, true, "for 6 s"}});
}

TEST(WatchdogPolicy, NextTickIsWhenOneIsDueAndNeverPastTheBound) {
  Clock::time_point start{};
  WatchdogPolicy policy(start);
  EXPECT_EQ(policy.next_tick(), start + seconds(6));
  policy.on_tick(start + seconds(6));
  EXPECT_EQ(policy.next_tick(), start + seconds(11));
  policy.on_beat(start + seconds(8));
  EXPECT_EQ(policy.next_tick(), start + seconds(14));
  policy.on_tick(start + seconds(8 + kOverdue));
  EXPECT_EQ(policy.next_tick(), Clock::time_point::max());
}

}  // namespace
}  // namespace splinkctl
