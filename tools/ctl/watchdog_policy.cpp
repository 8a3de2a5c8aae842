/*
 * Decides when to ping and what to journal from the times handed in, without reading a clock.
 * Beats reset the state that ticks measure against. Either call can move the next due time, so
 * next_tick() must be asked again after each.
 */
#include "watchdog_policy.h"

#include <algorithm>

namespace splinkctl {
namespace {

long whole_seconds(WatchdogPolicy::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

WatchdogPolicy::WatchdogPolicy(Clock::time_point start) : last_beat_(start), last_ping_(start) {}

WatchdogPolicy::Action WatchdogPolicy::on_beat(Clock::time_point now) {
  last_beat_ = now;
  last_ping_ = now;
  last_journal_.reset();
  overdue_told_ = false;
  return {true, {}};
}

WatchdogPolicy::Action WatchdogPolicy::on_tick(Clock::time_point now) {
  auto waiting = now - last_beat_;
  if (waiting >= kOverdue) {
    if (overdue_told_) return {};
    // Only a beat clears this flag, so the message appears once per wait.
    overdue_told_ = true;
    return {false, "no beat confirmed for " + std::to_string(whole_seconds(waiting)) +
                       " s, longer than a beat may take (" + std::to_string(kOverdue.count()) +
                       " s): no more watchdog pings"};
  }
  if (waiting < kTick + kLateBy || now - last_ping_ < kTick) return {};
  last_ping_ = now;
  Action action{true, {}};
  if (!last_journal_ || now - *last_journal_ >= kJournalEvery) {
    last_journal_ = now;
    action.journal = "no beat confirmed for " + std::to_string(whole_seconds(waiting)) +
                     " s; the exchange in progress may take up to " +
                     std::to_string(sptools::service::budget::kExchangeSeconds) + " s";
  }
  return action;
}

WatchdogPolicy::Clock::time_point WatchdogPolicy::next_tick() const {
  if (overdue_told_) return Clock::time_point::max();
  auto next = std::max(last_ping_ + kTick, last_beat_ + kTick + kLateBy);
  // Capped so that a tick falls due at the bound to give the overdue message. With a 5 s tick, a
  // beat at 0 and a ping at 6 give max(11, 6) = 11.
  return std::min(next, last_beat_ + kOverdue);
}

}  // namespace splinkctl
