// When the heartbeat tells the service manager's watchdog that it is alive
// (WATCHDOG=1), and what it tells the journal meanwhile. A confirmed beat
// always pings. Between beats the tool pings once a tick while the beat in
// progress is still within what the library may take for one (the pause and
// a whole exchange, which may legitimately wait for readiness, the lock and
// a slow SP for about an hour), saying so in the journal; past that bound
// it pings no more, so the unit's watchdog fires only when the tool itself
// stops ticking or a beat outlives every bound of the library.
#ifndef SPLINKCTL_WATCHDOG_POLICY_H
#define SPLINKCTL_WATCHDOG_POLICY_H

#include <chrono>
#include <optional>
#include <string>

#include "common/service_timeouts.h"

namespace splinkctl {

class WatchdogPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTick{sptools::service::kWatchdogTickSeconds};
  // A beat on time comes a tick after the previous one plus its exchange
  // (tens of milliseconds): a tick only once a beat is this much late, so
  // that regular beats are not doubled by ticks.
  static constexpr std::chrono::seconds kLateBy{1};
  static constexpr std::chrono::seconds kOverdue{sptools::service::kBeatOverdueSeconds};
  static constexpr std::chrono::seconds kJournalEvery{30};

  struct Action {
    bool ping = false;
    std::string journal;  // a line for the journal and STATUS=; empty: nothing to say
  };

  // `start`: when the heartbeat loop was started (the first beat's wait begins).
  explicit WatchdogPolicy(Clock::time_point start);

  // A beat was confirmed at `now`: ping.
  Action on_beat(Clock::time_point now);
  // The tool's own tick, at any time; pings when one is due.
  Action on_tick(Clock::time_point now);
  // The next time on_tick may have something to do (Clock::time_point::max()
  // once nothing more will come until a beat).
  Clock::time_point next_tick() const;

 private:
  Clock::time_point last_beat_;
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> last_journal_;  // during the current wait for a beat
  bool overdue_told_ = false;
};

}  // namespace splinkctl

#endif
