// The heartbeat's watchdog policy on a virtual clock, fed the beats the
// library reports: a ping after each answered beat and at half the watchdog
// interval between them, a journal line only while an exchange is in
// progress and slow (at most every 30 s), and silence past the longest an
// exchange may take.
#include <gtest/gtest.h>

#include <vector>

#include "watchdog.h"

namespace splinkctl {
namespace {

using Clock = WatchdogPolicy::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const long kBound = sptools::service::budget::kExchangeSeconds;

enum class Event { kStart, kAnswered, kFailed, kTick };

struct Step {
  long at_ms;
  Event event;
  bool ping;
  std::string journal;  // words the line must hold; empty: no line
};

void run_steps(Clock::duration ping_every, const std::vector<Step>& steps) {
  Clock::time_point start{};
  WatchdogPolicy policy(start, ping_every);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    auto now = start + milliseconds(step.at_ms);
    WatchdogPolicy::Action action;
    switch (step.event) {
      case Event::kStart:
        policy.loop_started(now);
        break;
      case Event::kAnswered:
        action = policy.on_beat(now, true);
        break;
      case Event::kFailed:
        action = policy.on_beat(now, false);
        break;
      case Event::kTick:
        action = policy.on_tick(now);
        break;
    }
    EXPECT_EQ(action.ping, step.ping);
    if (step.journal.empty()) {
      EXPECT_EQ(action.journal, "");
    } else {
      EXPECT_NE(action.journal.find(step.journal), std::string::npos) << action.journal;
    }
  }
}

TEST(WatchdogPolicy, PingsAfterEachAnsweredBeatAndAtHalfTheIntervalBetween) {
  // WatchdogSec=4: pinged every 2 s, though beats come every 5 s.
  run_steps(seconds(2), {{0, Event::kStart, false, ""},
                         {20, Event::kAnswered, true, ""},
                         {1000, Event::kTick, false, ""},
                         {2020, Event::kTick, true, ""},
                         {4020, Event::kTick, true, ""},
                         {5040, Event::kAnswered, true, ""},
                         {6000, Event::kTick, false, ""}});
}

TEST(WatchdogPolicy, WithoutAWatchdogNothingPings) {
  run_steps(Clock::duration::zero(), {{0, Event::kStart, false, ""},
                                      {20, Event::kAnswered, false, ""},
                                      {3000, Event::kTick, false, ""},
                                      {36020, Event::kTick, false, "has run for 31 s"}});
}

TEST(WatchdogPolicy, NoLineBetweenBeatsOrAfterTheLoopEnded) {
  // The 5-s pause after a beat is no exchange in progress, however long
  // beats take to be reported; nor is the time after a failed beat.
  run_steps(seconds(15), {{0, Event::kStart, false, ""},
                          {20, Event::kAnswered, true, ""},
                          {4900, Event::kTick, false, ""},
                          {5020, Event::kTick, false, ""},  // the exchange has just begun
                          {5040, Event::kFailed, false, ""},
                          {9000, Event::kTick, false, ""},
                          {40000, Event::kTick, true, ""}});
}

TEST(WatchdogPolicy, SlowExchangeIsToldAtMostEvery30sAndPingedWithinItsBound) {
  std::string bound = std::to_string(kBound) + " s";
  run_steps(seconds(15), {{0, Event::kStart, false, ""},
                          {20, Event::kAnswered, true, ""},
                          {6020, Event::kTick, false,
                           "beat 2's exchange has run for 1 s; the library lets it "
                           "take up to " +
                               bound},
                          {15020, Event::kTick, true, ""},
                          {36020, Event::kTick, true, "has run for 31 s"},
                          {37000, Event::kAnswered, true, ""},
                          {43000, Event::kTick, false, "beat 3's exchange has run for 1 s"}});
}

TEST(WatchdogPolicy, NoPingsPastTheLongestExchange) {
  long past_ms = (kBound + 5) * 1000;
  run_steps(seconds(15), {{0, Event::kStart, false, ""},
                          {(kBound - 1) * 1000, Event::kTick, true, "has run for"},
                          {kBound * 1000, Event::kTick, false, "no more watchdog pings"},
                          {past_ms, Event::kTick, false, ""},              // said once
                          {past_ms + 1000, Event::kAnswered, true, ""}});  // a beat after all
}

TEST(WatchdogPolicy, NextTickIsWhenOneIsDue) {
  Clock::time_point start{};
  WatchdogPolicy policy(start, seconds(15));
  policy.loop_started(start);
  EXPECT_EQ(policy.next_tick(), start + seconds(1));  // a first exchange that is slow
  policy.on_beat(start + seconds(1), true);
  EXPECT_EQ(policy.next_tick(), start + seconds(7));  // the next exchange, slow
  policy.on_beat(start + seconds(8), false);
  EXPECT_EQ(policy.next_tick(), start + seconds(16));  // only the watchdog
  WatchdogPolicy unwatched(start, Clock::duration::zero());
  unwatched.on_beat(start, false);
  EXPECT_EQ(unwatched.next_tick(), Clock::time_point::max());
}

}  // namespace
}  // namespace splinkctl
