// `heartbeat`: Node::heartbeat (RegisterForReverseHB) on a thread of its
// own. Its signs of life come from the beats the BeatWatcher confirms in
// the segment (HeartbeatNotify), never from a timer; the main thread looks
// at the relay service once per event look and ends the heartbeat on
// Ctrl-C, after --duration, when the loop returns, or when the relay
// service went away or restarted (exit 5, so that a service manager
// restarts it). A stop request, which the C++ layer turns into
// DeRegisterForReverseHB, ends the loop.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <splink.hpp>
#include <thread>

#include "commands.h"
#include "diagnosis.h"
#include "format.h"
#include "metrics.h"
#include "node_report.h"
#include "protocol/budgets.h"
#include "service_watch.h"
#include "workers.h"

namespace splinkctl {
namespace {

constexpr auto kLookPause = std::chrono::seconds(splink::protocol::kEventLookPauseSeconds);
// The library's heartbeat uses its own 4262-byte buffer (the most an
// exchange ever copies); the handle's buffer size only bounds the reply, so
// take the largest.
constexpr int kHeartbeatBufferKB = SPLINK_MAX_BUFFER_KB;

class HeartbeatWorker {
 public:
  HeartbeatWorker(Context& ctx, splink::Node& node) : ctx_(ctx), node_(node) {}
  ~HeartbeatWorker() { join(); }
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      auto result = node_.heartbeat(stop);
      rc_ = result ? RC_SUCCESS : rc_of(result.error());
      finished_ = true;
      ctx_.wakeup.notify();
    });
  }
  // Deregisters the heartbeat (from the stop callback, on this thread).
  void stop() { thread_.request_stop(); }
  bool finished() const { return finished_; }
  int rc() const { return rc_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void abandon() { thread_.detach(); }

 private:
  Context& ctx_;
  splink::Node& node_;
  std::atomic<bool> finished_{false};
  std::atomic<int> rc_{-1};
  std::jthread thread_;
};

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void report_alive(Context& ctx, int node, int handle, int beats, SteadyClock::time_point start) {
  double elapsed = std::round(seconds_since(start));
  auto now = WallClock::now();
  ctx.out.result(iso_time(now) + "  heartbeat alive on node " + std::to_string(node) + " (handle " +
                     std::to_string(handle) + "), beat " + std::to_string(beats) + " confirmed, " +
                     std::to_string(static_cast<long>(elapsed)) + " s since start",
                 {{"kind", "alive"},
                  {"time", iso_time(now)},
                  {"node", node},
                  {"handle", handle},
                  {"beats", beats},
                  {"elapsed_seconds", elapsed}});
}

void report_waiting(Context& ctx, int node, const std::string& line) {
  auto now = WallClock::now();
  ctx.out.result(iso_time(now) + "  heartbeat on node " + std::to_string(node) + ": " + line,
                 {{"kind", "waiting"}, {"time", iso_time(now)}, {"node", node}, {"message", line}});
}

// Wakes at least once per event look to look at the relay service, when
// the notifier's next tick is due, and to write the metrics file (when
// there is one) after each beat and at least every 15 s: this thread is
// never inside a library call.
Ending run_until_end(Context& ctx, const HeartbeatWorker& worker, const ServiceWatch& watch,
                     HeartbeatNotify& notify, double duration_s, SteadyClock::time_point start,
                     WatchMetrics* metrics) {
  auto deadline = deadline_after(start, duration_s);
  auto done = [&] {
    return worker.finished() || ctx.interrupts.requested() || ctx.out.failed() ||
           (metrics && metrics->changed());
  };
  for (;;) {
    auto wake = std::min({deadline, SteadyClock::now() + kLookPause, notify.next_tick()});
    if (metrics) wake = std::min(wake, metrics->next_write());
    ctx.wakeup.wait_until(wake, done);
    if (metrics) metrics->write_if_due(SteadyClock::now());
    ServiceFinding service = watch.look();
    WatchState state{.signal = ctx.interrupts.requested(),
                     .service_lost = service.lost(),
                     .output_failed = ctx.out.failed(),
                     .worker_ended = worker.finished(),
                     .deadline_passed = SteadyClock::now() >= deadline};
    if (auto end = watch_end(state)) return {*end, service};
    notify.tick(SteadyClock::now());  // only after a look found the relay service there
  }
}

using Summary = WatchSummary;

std::string loop_result(int register_rc) {
  switch (register_rc) {
    case RC_HB_FAILED:
      return "failed: an exchange failed or the SP answered with a nonzero Status";
    case RC_HB_ALREADY_REGISTERED:
      return "a heartbeat mark is already set on this handle number (left by an earlier user)";
    case RC_SUCCESS:
      return "deregistered by another caller";
    default:
      return "the heartbeat could not be started";
  }
}

std::string how_it_ended(Context& ctx, const Summary& s, double duration_s) {
  if (s.abandoned) return "the heartbeat loop could not be deregistered";
  bool lost = s.ending.service.lost();
  switch (s.ending.end) {
    case WatchEnd::kSignal:
      return (lost ? "stopped by " : "deregistered after ") + ctx.interrupts.signal_name();
    case WatchEnd::kDeadline:
      return "deregistered after --duration " + std::to_string(static_cast<long>(duration_s)) +
             " s";
    case WatchEnd::kServiceLost:
      return "the relay service went away or restarted";
    case WatchEnd::kOutputFailed:
      return "deregistered: its output could not be written";
    case WatchEnd::kCount:
    case WatchEnd::kWorkerEnded:
      break;
  }
  return loop_result(s.register_rc);
}

void report_end(Context& ctx, const Summary& s, double duration_s) {
  std::string text = "heartbeat ended: " + how_it_ended(ctx, s, duration_s) + "; ran " +
                     std::to_string(static_cast<long>(std::round(s.elapsed_s))) + " s" +
                     service_lost_text(s.ending.service, s.lock_left, "nothing deregistered");
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add("RegisterForReverseHB", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  Json object = end_json(s, true, how_it_ended(ctx, s, duration_s), ctx.interrupts.signal_name());
  ctx.out.result(text, object);
}

sptools::ExitStatus exit_code(const Summary& s) {
  if (s.ending.service.lost()) return sptools::kExitServiceUnavailable;
  if (s.register_rc == RC_HB_FAILED) return sptools::kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS || s.close_rc != RC_SUCCESS;
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

// The segment the loop beats on is not served any more: deregistering or
// closing would wait for a readiness that never comes. Leaves the loop
// running (its next beat fails) and ends the process once it holds no lock,
// keeping the watchdog fed while it waits for that within the library's bound.
[[noreturn]] void leave_service_lost(Context& ctx, Summary& s, const HeartbeatWorker& worker,
                                     HeartbeatNotify& notify, SteadyClock::time_point start,
                                     double duration_s, WatchMetrics* metrics) {
  if (metrics) {
    metrics->restart_seen();
    metrics->write_now();
  }
  bool on_signal = s.ending.end == WatchEnd::kSignal;
  s.lock_left = release_lock_before_leaving(ctx, on_signal, [&] {
                  notify.keep_alive(SteadyClock::now());
                }).held_at_end;
  s.elapsed_s = seconds_since(start);
  s.register_rc = worker.finished() ? worker.rc() : -1;
  report_end(ctx, s, duration_s);
  leave_now(sptools::kExitServiceUnavailable);
}

// A loop that returned RC_HB_FAILED ended on a failed beat.
void count_loop_end(WatchMetrics* metrics, const HeartbeatWorker& worker) {
  if (metrics == nullptr) return;
  if (worker.finished() && worker.rc() == RC_HB_FAILED) metrics->beat(false);
  metrics->write_now();
}

}  // namespace

int run_heartbeat(Context& ctx, const HeartbeatOptions& options) {
  // Before the open, so that the file is there (with the earlier run's
  // counts) while the open waits for a relay service that restarts.
  std::optional<WatchMetrics> metrics;
  if (!options.metrics.empty()) {
    metrics.emplace(ctx, options.metrics, WatchMetrics::Mode::kHeartbeat, options.node);
    metrics->write_now();
  }
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  sptools::ExitStatus open_failure = sptools::kExitLibraryError;
  std::optional<splink::Node> node =
      open_node(ctx, options.node, kHeartbeatBufferKB, &open_failure);
  if (!node) return open_failure;
  if (auto refused = CallGuard(ctx, Call::kHeartbeat, options.node).refusal()) return *refused;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return close_node(ctx, *node) == RC_SUCCESS ? sptools::kExitInterrupted
                                                : sptools::kExitLibraryError;
  }

  ServiceWatch watch(node->handle());
  auto start = SteadyClock::now();
  HeartbeatWorker worker(ctx, *node);
  ctx.out.note(kVerboseSteps, "RegisterForReverseHB " + node_name(*node) + " on its own thread");
  worker.start();
  const int node_number = node->node(), handle = node->handle();
  HeartbeatNotify notify(
      ctx.out, handle, node_number, [&worker] { return !worker.finished(); }, start,
      [&](int beats) {
        if (counted) counted->beat(true);
        report_alive(ctx, node_number, handle, beats, start);
      },
      [&](const std::string& line) { report_waiting(ctx, node_number, line); });
  Summary summary{run_until_end(ctx, worker, watch, notify, options.duration_s, start, counted)};
  // STOPPING=1 now: the stop may wait for the exchange in progress, which
  // the unit's stop timeout bounds, not its watchdog.
  notify.stopping(std::string("stopping: ") + watch_end_name(summary.ending.end, true));
  if (summary.ending.service.lost()) {
    leave_service_lost(ctx, summary, worker, notify, start, options.duration_s, counted);
  }
  if (!worker.finished()) {
    ctx.out.note(kVerboseSteps, "DeRegisterForReverseHB " + node_name(*node) +
                                    " until the heartbeat loop has returned");
    worker.stop();
    summary.abandoned =
        !wait_for_worker(ctx, "the heartbeat loop", [&] { return worker.finished(); });
  }
  // A failed heartbeat leaves its mark on the handle, and the mark outlives
  // the handle: the C++ layer has cleared it, as the library asks.
  summary.elapsed_s = seconds_since(start);
  summary.register_rc = worker.finished() ? worker.rc() : -1;
  count_loop_end(counted, worker);
  if (summary.abandoned) {
    // The worker still runs in the library on this Node: give the handle
    // back through the C call and end the process without unwinding under it.
    summary.close_rc = CloseSPDriver(node->handle());
    report_end(ctx, summary, options.duration_s);
    worker.abandon();
    leave_now(sptools::kExitLibraryError);
  }
  worker.join();
  summary.close_rc = close_node(ctx, *node);
  report_end(ctx, summary, options.duration_s);
  return exit_code(summary);
}

}  // namespace splinkctl
