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

namespace {
constexpr auto kLookPause = std::chrono::seconds(splink::protocol::kEventLookPauseSeconds);
constexpr auto kPatience = std::chrono::seconds(100);
constexpr auto kPatienceNote = std::chrono::seconds(10);
// The longest one library call holds the lock, with slack for the call's
// own work around it.
constexpr auto kLockHoldLimit = std::chrono::seconds(sptools::service::budget::kLockHoldSeconds +
                                                     sptools::service::kMarginSeconds);
constexpr auto kLockLookPause = std::chrono::milliseconds(100);
constexpr auto kLockNote = std::chrono::seconds(30);

Json rc_or_null(int rc) { return rc < 0 ? Json() : rc_json(rc); }

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished) {
  auto give_up = SteadyClock::now() + kPatience;
  while (!ctx.wakeup.wait_until(std::min(give_up, SteadyClock::now() + kPatienceNote), finished)) {
    if (SteadyClock::now() >= give_up) return false;
    ctx.out.warn("still waiting for " + what + " to return after its withdrawal");
  }
  return true;
}

// A worker may be inside a call that holds the lock file (an exchange
// polling for an answer a dead relay service never gives). Waits until this
// process has no descriptor on it, at most as long as one call holds the
// lock; not with `prompt` (a signal while the service is gone) or once a
// signal comes. True: still held.
bool release_lock_before_leaving(Context& ctx, bool prompt,
                                 const std::function<void()>& while_waiting) {
  auto give_up = SteadyClock::now() + kLockHoldLimit;
  auto next_note = SteadyClock::now();  // said at once, then every half minute
  bool held = false;
  while ((held = process_holds_lock()) && !prompt && !ctx.interrupts.requested()) {
    auto now = SteadyClock::now();
    if (now >= give_up) break;
    if (now >= next_note) {
      ctx.out.warn("waiting for the library call in progress to give the lock file back");
      next_note = now + kLockNote;
    }
    if (while_waiting) while_waiting();
    ctx.wakeup.wait_until(now + kLockLookPause, [&] { return ctx.interrupts.requested(); });
  }
  return held;
}

// Flushes the output and exits without unwinding under a worker still in
// the library (no destructor closes the handle into a segment not ours).
[[noreturn]] void leave_now(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace

void report_end(Context& ctx, const WatchSummary& s, bool heartbeat, std::string text,
                const std::string& how) {
  bool lost = s.service.lost();
  Json service_lost = nullptr;
  if (lost) {
    service_lost = {{"verdict", verdict_name(s.service.verdict)}, {"seen", s.service.seen}};
    text += "; relay service lost: " + s.service.seen + "; " +
            (heartbeat ? "nothing deregistered" : "nothing withdrawn") +
            " and the handle not closed (not ours any more)";
  }
  if (lost && s.lock_left) {
    text +=
        "; this process still had the lock file open: it is left behind for "
        "`splinkctl recover`";
  }
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add(heartbeat ? "RegisterForReverseHB" : "RegisterForEvents", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = {
      {"kind", "end"},
      {"reason", watch_end_name(s.end, heartbeat)},
      {"how", how},
      {"elapsed_seconds", s.elapsed_s},
      {"register", rc_or_null(s.register_rc)},
      {"close", rc_or_null(s.close_rc)},
      {"clean", !s.abandoned && !lost},
      {"abandoned", s.abandoned},
      {"signal", s.end == WatchEnd::kSignal ? Json(ctx.interrupts.signal_name()) : Json()},
      {"service_lost", service_lost},
      {"lock_left", lost && s.lock_left}};
  if (!heartbeat) object["events"] = s.events;
  ctx.out.result(text, object);
}

std::optional<splink::Node> open_watched(Context& ctx, Call call, int node, int buffer_kb,
                                         std::optional<WatchMetrics>& metrics,
                                         const std::string& metrics_path, int& status) {
  if (!metrics_path.empty()) {
    auto mode =
        call == Call::kEvents ? WatchMetrics::Mode::kEvents : WatchMetrics::Mode::kHeartbeat;
    metrics.emplace(ctx, metrics_path, mode, node);
    metrics->write_now();
  }
  sptools::ExitStatus open_failure = sptools::kExitLibraryError;
  std::optional<splink::Node> opened = open_node(ctx, node, buffer_kb, &open_failure);
  status = open_failure;
  if (!opened) return std::nullopt;
  if (auto refused = CallGuard(ctx, call, node).refusal()) {
    status = *refused;
    return std::nullopt;
  }
  if (!ctx.interrupts.requested()) return opened;
  ctx.out.warn("interrupted during the open; closing the handle");
  bool closed = close_node(ctx, *opened) == RC_SUCCESS;
  status = closed ? sptools::kExitInterrupted : sptools::kExitLibraryError;
  return std::nullopt;
}

void WorkerThread::start(Context& ctx, std::function<void(std::stop_token)> work) {
  thread_ = std::jthread([this, &ctx, work = std::move(work)](std::stop_token stop) {
    work(stop);
    finished_ = true;
    ctx.wakeup.notify();
  });
}

void wait_for_end(Context& ctx, const ServiceWatch& watch, WatchMetrics* metrics,
                  const WatchWait& wait, WatchSummary& summary) {
  auto deadline = SteadyClock::time_point::max();
  if (wait.seconds > 0) {
    deadline = wait.start + std::chrono::duration_cast<SteadyClock::duration>(
                                std::chrono::duration<double>(wait.seconds));
  }
  auto woken = [&] {
    return wait.worker_ended() || wait.count_reached() || ctx.interrupts.requested() ||
           ctx.out.failed() || (metrics && metrics->changed());
  };
  for (;;) {
    auto wake = std::min({deadline, SteadyClock::now() + kLookPause, wait.next_tick()});
    if (metrics) wake = std::min(wake, metrics->next_write());
    ctx.wakeup.wait_until(wake, woken);
    if (metrics) metrics->write_if_due(SteadyClock::now());
    summary.service = watch.look();
    WatchState state{.count_reached = wait.count_reached(),
                     .signal = ctx.interrupts.requested(),
                     .service_lost = summary.service.lost(),
                     .output_failed = ctx.out.failed(),
                     .worker_ended = wait.worker_ended(),
                     .deadline_passed = SteadyClock::now() >= deadline};
    if (auto end = watch_end(state)) {
      summary.end = *end;
      return;
    }
    wait.tick(SteadyClock::now());  // only after a look found the relay service there
  }
}

void finish_watch(Context& ctx, splink::Node& node, WorkerThread& worker, WatchMetrics* metrics,
                  WatchSummary& s, const WatchFinish& finish) {
  if (s.service.lost()) {
    if (metrics) {
      metrics->restart_seen();
      metrics->write_now();
    }
    s.lock_left =
        release_lock_before_leaving(ctx, s.end == WatchEnd::kSignal, finish.while_releasing);
    finish.results();
    finish.report();
    leave_now(sptools::kExitServiceUnavailable);
  }
  if (finish.stop_finished || !worker.finished()) {
    ctx.out.note(kVerboseSteps, finish.stop_note);
    worker.stop();
    s.abandoned = !wait_for_worker(ctx, finish.what, [&] { return worker.finished(); });
  }
  finish.results();
  if (metrics) metrics->write_now();  // with what the stopped call took last
  if (s.abandoned) {
    // The worker is still in the library on this Node: the handle goes back
    // through the C call (the call can then never be withdrawn).
    s.close_rc = CloseSPDriver(node.handle());
    finish.report();
    worker.abandon();
    leave_now(sptools::kExitLibraryError);
  }
  worker.join();
  s.close_rc = close_node(ctx, node);
  finish.report();
}

ServiceNotifier::ServiceNotifier(Output& out) : out_(out) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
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
  return std::min(next, last_beat_ + kOverdue);
}

bool BeatDetector::feed(const BeatSample& s) {
  bool ours = s.current_handle == handle_;
  bool status_turned_good =
      s.exchange_status == 0 && last_status_.has_value() && *last_status_ != 0;
  bool exchange_left_us = ours_in_progress_ && !ours && s.exchange_status == 0;
  if (!candidate_ && (exchange_left_us || status_turned_good)) candidate_ = s.when;
  ours_in_progress_ = ours;
  last_status_ = s.exchange_status;

  if (!candidate_) return false;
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
    if (!error.empty()) return {{}, "--filter " + error};
    filters.bytes.emplace_back(parsed.bytes.begin(), parsed.bytes.end());
  }
  return filters;
}

}  // namespace splinkctl
