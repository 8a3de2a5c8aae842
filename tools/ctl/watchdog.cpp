#include "watchdog.h"

#include <algorithm>

namespace splinkctl {

namespace {
std::string whole_seconds(WatchdogPolicy::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

void WatchdogPolicy::loop_started(Clock::time_point now) {
  exchange_from_ = now;
  last_journal_.reset();
  overdue_told_ = false;
}

WatchdogPolicy::Action WatchdogPolicy::on_beat(Clock::time_point now, bool answered) {
  last_journal_.reset();
  overdue_told_ = false;
  if (!answered) {
    exchange_from_.reset();  // the loop ends; nothing is in progress
    return {};
  }
  ++beats_;
  exchange_from_ = now + kBeatPause;
  if (!pings()) return {};
  last_ping_ = now;
  return {true, {}};
}

WatchdogPolicy::Action WatchdogPolicy::on_tick(Clock::time_point now) {
  Action action;
  bool in_progress = exchange_from_ && now >= *exchange_from_;
  auto taken = in_progress ? now - *exchange_from_ : Clock::duration::zero();
  if (in_progress && taken >= kExchangeBound) {
    if (overdue_told_) return {};
    overdue_told_ = true;
    action.journal = "beat " + std::to_string(beats_ + 1) + "'s exchange has run for " +
                     whole_seconds(taken) + " s, longer than the library lets one take (" +
                     std::to_string(kExchangeBound.count()) + " s): no more watchdog pings";
    return action;
  }
  if (pings() && now - last_ping_ >= ping_every_) {
    last_ping_ = now;
    action.ping = true;
  }
  bool slow = in_progress && taken >= kSlowExchange;
  if (slow && (!last_journal_ || now - *last_journal_ >= kJournalEvery)) {
    last_journal_ = now;
    action.journal = "beat " + std::to_string(beats_ + 1) + "'s exchange has run for " +
                     whole_seconds(taken) + " s; the library lets it take up to " +
                     std::to_string(kExchangeBound.count()) + " s";
  }
  return action;
}

WatchdogPolicy::Clock::time_point WatchdogPolicy::next_tick() const {
  auto next = Clock::time_point::max();
  if (overdue_told_) return next;
  if (pings()) next = last_ping_ + ping_every_;
  if (exchange_from_) {
    auto told = last_journal_ ? *last_journal_ + kJournalEvery : *exchange_from_ + kSlowExchange;
    next = std::min({next, told, *exchange_from_ + kExchangeBound});
  }
  return next;
}

}  // namespace splinkctl
