/*
 * Turns clock readings, samples and raw event bytes into decisions and lines of text, leaving the
 * waiting and the library calls to its caller. The watchdog policy and the beat detector keep
 * state between calls and take the time as an argument, so times must be passed in rising order.
 * on_beat starts a new wait, on_tick decides on pings during that wait, and next_tick tells when
 * on_tick is worth calling again. Event lines and filters come from functions without state.
 */
#include "workers.h"

#include <splink.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"
#include "common/message.h"
#include "node_report.h"
#include "output.h"
#include "protocol/budgets.h"

#ifdef SPLINK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace splinkctl {

ServiceNotifier::ServiceNotifier(Output& out) : out_(out) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An empty NOTIFY_SOCKET counts as unset. It is read once here, so a later change does not alter
  // what send does.
  active_ = socket != nullptr && *socket != '\0';
#ifndef SPLINK_HAVE_LIBSYSTEMD
  if (active_) {
    out_.warn(
        "NOTIFY_SOCKET is set, but this splinkctl was built without libsystemd: the service "
        "manager gets no READY=1 or WATCHDOG=1 from it");
  }
#endif
}

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
#ifdef SPLINK_HAVE_LIBSYSTEMD
  // The first argument 0 leaves NOTIFY_SOCKET in the environment, where later calls still need it.
  if (sd_notify(0, message.c_str()) < 0) out_.note(kVerboseSteps, "sd_notify failed: " + message);
#endif
  out_.note(kVerboseDumps, "notified the service manager: " + message);
}

namespace {
std::string whole_seconds(WatchdogPolicy::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

WatchdogPolicy::Action WatchdogPolicy::on_beat(Clock::time_point now) {
  last_beat_ = now;
  last_ping_ = now;
  // Forgetting the last journal time lets the first tick ping of the next wait speak at once
  // instead of being held back by kJournalEvery.
  last_journal_.reset();
  overdue_told_ = false;
  return {true, {}};
}

WatchdogPolicy::Action WatchdogPolicy::on_tick(Clock::time_point now) {
  auto waiting = now - last_beat_;
  if (waiting >= kOverdue) {
    if (overdue_told_) return {};
    overdue_told_ = true;
    return {false, "no beat confirmed for " + whole_seconds(waiting) +
                       " s, longer than a beat may take (" + std::to_string(kOverdue.count()) +
                       " s): no more watchdog pings"};
  }
  // With a beat at 0 and no overdue yet, the first tick ping comes at kTick + 1 s and the next at
  // 2 * kTick + 1 s. Calls in between change nothing, so waking too early is harmless.
  if (waiting < kTick + kLateBy || now - last_ping_ < kTick) return {};
  last_ping_ = now;
  Action action{true, {}};
  if (!last_journal_ || now - *last_journal_ >= kJournalEvery) {
    last_journal_ = now;
    action.journal = "no beat confirmed for " + whole_seconds(waiting) +
                     " s; the exchange in progress may take up to " +
                     std::to_string(sptools::service::budget::kExchangeSeconds) + " s";
  }
  return action;
}

WatchdogPolicy::Clock::time_point WatchdogPolicy::next_tick() const {
  if (overdue_told_) return Clock::time_point::max();
  auto next = std::max(last_ping_ + kTick, last_beat_ + kTick + kLateBy);
  // Mirrors the conditions in on_tick and must change with them. The cap at kOverdue wakes the
  // caller in time for the one overdue message, even if the next ping would be due later.
  return std::min(next, last_beat_ + kOverdue);
}

bool BeatDetector::feed(const BeatSample& s) {
  bool ours = s.current_handle == handle_;
  bool status_turned_good =
      s.exchange_status == 0 && last_status_.has_value() && *last_status_ != 0;
  bool exchange_left_us = ours_in_progress_ && !ours && s.exchange_status == 0;
  // The first good look fixes the time, and later ones do not push it back. For handle 3: a look
  // at 0 ms shows 3, one at 10 ms shows -1 with status 0 and sets the candidate, and one at 60 ms
  // confirms the beat, since 50 ms have passed.
  if (!candidate_ && (exchange_left_us || status_turned_good)) candidate_ = s.when;
  ours_in_progress_ = ours;
  last_status_ = s.exchange_status;

  if (!candidate_) return false;
  // The status may turn to 0 while the handle is still current. The candidate is then kept, and
  // confirmation waits until the handle has left.
  if (!s.loop_running || ours) {
    // The loop ended (the beat failed), or the next exchange began before
    // the grace ran out, which the 5 s pause between beats rules out.
    if (!s.loop_running) candidate_.reset();
    return false;
  }
  if (s.when - *candidate_ < kGrace) return false;
  candidate_.reset();
  return true;
}

namespace {
std::string hex_run(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : sptools::to_hex(bytes, "");
}
}  // namespace

LogLine event_log_line(int node, std::span<const std::uint8_t> event) {
  std::string prefix = "node " + std::to_string(node) + " ";
  std::optional<sptools::MessageView> message = sptools::decode_message(event);
  if (!message) {
    return {LOG_WARNING, prefix + "malformed event: " + std::to_string(event.size()) +
                             " bytes, shorter than a header: " + hex_run(event)};
  }
  std::optional<std::uint8_t> code = sptools::reset_code(*message);
  std::string text = prefix + (code ? "RESET event code " + hex_byte(*code) + " " : "event ") +
                     "type " + hex_byte(message->type) + " command " + hex_run(message->command) +
                     " data " + hex_run(message->data);
  if (message->truncated) text += " (shorter than its header declares)";
  return {code ? LOG_WARNING : LOG_INFO, text};
}

LogLine lost_event_log_line(int node, int rc) {
  // Every code other than RC_INVALID_BUFFER gets the malformed wording, so pass only codes that
  // mean a lost event.
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

Filters parse_filters(const std::vector<std::string>& hex) {
  if (hex.size() > INT16_MAX) return {{}, "at most " + std::to_string(INT16_MAX) + " filters"};
  Filters filters;
  for (const std::string& text : hex) {
    sptools::HexParse parsed = sptools::parse_hex(text);
    std::string error = parsed.error;
    if (parsed.ok() && parsed.bytes.empty()) error = "empty filter";
    if (parsed.ok() && std::ranges::find(parsed.bytes, 0) != parsed.bytes.end()) {
      error = "'" + text + "': a filter cannot contain a 00 byte";
    }
    // The first bad value discards the filters already parsed, so a caller gets either all of them
    // or an error.
    if (!error.empty()) return {{}, "--filter " + error};
    filters.bytes.emplace_back(parsed.bytes.begin(), parsed.bytes.end());
  }
  return filters;
}

}  // namespace splinkctl
