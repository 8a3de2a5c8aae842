// The heartbeat's pings of the service manager's watchdog (WATCHDOG=1) and
// its journal lines, from the beats the library reports. After a report the
// library pauses 5 s, then starts the next beat's exchange; so the policy
// knows whether an exchange is in progress and since when, and says so only
// then. It pings after every answered beat and, between beats, at half the
// watchdog interval while the beat in progress is within what the library
// may take for one (an exchange may wait about an hour for readiness, the
// lock and a slow SP); past that it pings no more, so the watchdog fires
// only when the tool stops or a beat outlives every bound.
#ifndef SPLINKCTL_WATCHDOG_H
#define SPLINKCTL_WATCHDOG_H

#include <chrono>
#include <optional>
#include <string>

#include "common/service_timeouts.h"

namespace splinkctl {

class WatchdogPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // The library's pause after a beat, before the next beat's exchange.
  static constexpr std::chrono::seconds kBeatPause{sptools::service::budget::kBeatPauseSeconds};
  // The longest one beat's exchange may take (its waits and retries).
  static constexpr std::chrono::seconds kExchangeBound{sptools::service::budget::kExchangeSeconds};
  // An exchange takes some 20 ms; one still running after this is told.
  static constexpr std::chrono::seconds kSlowExchange{1};
  static constexpr std::chrono::seconds kJournalEvery{30};

  struct Action {
    bool ping = false;
    std::string journal;  // a line for the journal and STATUS=; empty: nothing to say
  };

  // `ping_every`: half the service manager's watchdog interval; zero: no
  // watchdog, so no pings.
  WatchdogPolicy(Clock::time_point start, Clock::duration ping_every)
      : ping_every_(ping_every), last_ping_(start) {}

  // A RegisterForReverseHB call began: its first exchange follows at once.
  void loop_started(Clock::time_point now);
  // A beat's report; `answered`: RC_SUCCESS with Status 0 (else the loop ends).
  Action on_beat(Clock::time_point now, bool answered);
  // The main thread's tick.
  Action on_tick(Clock::time_point now);
  // When on_tick next may act (max(): not before a report).
  Clock::time_point next_tick() const;

 private:
  bool pings() const { return ping_every_ > Clock::duration::zero(); }

  const Clock::duration ping_every_;
  Clock::time_point last_ping_;
  int beats_ = 0;                                   // answered so far
  std::optional<Clock::time_point> exchange_from_;  // when the exchange in progress began
  std::optional<Clock::time_point> last_journal_;   // during the exchange in progress
  bool overdue_told_ = false;
};

}  // namespace splinkctl

#endif
