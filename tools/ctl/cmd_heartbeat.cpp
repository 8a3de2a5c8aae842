// `heartbeat`: Node::heartbeat (RegisterForReverseHB) on a thread of its
// own, its signs of life from the beats confirmed in the segment, never from
// a timer, until Ctrl-C, --duration, the loop's return or a relay service
// that went away or restarted (exit 5). A stop request, which the C++ layer
// turns into DeRegisterForReverseHB, ends the loop.
#include <cmath>
#include <mutex>
#include <splink.hpp>

#include "commands.h"
#include "node_report.h"
#include "output.h"
#include "probe.h"
#include "workers.h"

namespace splinkctl {
namespace {

// The handle's buffer size only bounds the heartbeat's reply: the largest.
constexpr int kHeartbeatBufferKB = SPLINK_MAX_BUFFER_KB;

// While a beat is due, well below the 20 ms an exchange takes at least; a
// beat comes 5 s after the previous one, and until 4.5 s have passed slower
// looks still see a beat's status turn good, and a hung exchange.
constexpr auto kBeatDueSample = std::chrono::milliseconds(2);
constexpr auto kIdleSample = std::chrono::milliseconds(100);
constexpr auto kBeatDueAfter = std::chrono::milliseconds(4500);

// The one source of the heartbeat's beats: a thread samples the segment and
// the BeatDetector confirms each good beat, which is counted and gives an
// "alive" line, READY=1 after the first and WATCHDOG=1 after each. The main
// thread's ticks ping within the library's bounds (WatchdogPolicy) with a
// line saying that no beat came; after STOPPING=1, silence.
class HeartbeatNotify {
 public:
  using Clock = std::chrono::steady_clock;

  // `loop_running`: RegisterForReverseHB, started at `start`, has not returned.
  HeartbeatNotify(Context& ctx, WatchMetrics* metrics, const splink::Node& node,
                  std::function<bool()> loop_running, Clock::time_point start)
      : ctx_(ctx),
        metrics_(metrics),
        notifier_(ctx.out),
        node_(node.node()),
        handle_(node.handle()),
        start_(start),
        policy_(start),
        watcher_([this, loop_running](std::stop_token quit) { watch_beats(loop_running, quit); }) {}

  // The main thread's tick, once a look found the relay service still there.
  void tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    WatchdogPolicy::Action action = policy_.on_tick(now);
    if (action.ping) notifier_.send("WATCHDOG=1");
    if (action.journal.empty()) return;
    notifier_.send("STATUS=" + action.journal);
    auto now_wall = WallClock::now();
    ctx_.out.result(
        iso_time(now_wall) + "  heartbeat on node " + std::to_string(node_) + ": " + action.journal,
        {{"kind", "waiting"},
         {"time", iso_time(now_wall)},
         {"node", node_},
         {"message", action.journal}});
  }

  Clock::time_point next_tick() const {
    std::lock_guard lock(mutex_);
    return policy_.next_tick();
  }

  // From here on no more lines or pings; STOPPING=1 with `why`.
  void stopping(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    watcher_.request_stop();
    watcher_.join();
    notifier_.send("STOPPING=1\nSTATUS=heartbeat " + why);
  }

  // WATCHDOG=1 at most once a tick, also after stopping(), while the process
  // waits for a call of its own to give the lock file back: killed by the
  // watchdog there, it would leave the lock behind.
  void keep_alive(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now - last_keep_alive_ < WatchdogPolicy::kTick) return;
    last_keep_alive_ = now;
    notifier_.send("WATCHDOG=1");
  }

 private:
  void watch_beats(const std::function<bool()>& loop_running, std::stop_token quit) {
    const int handle = handle_;
    if (handle < 1 || handle > SPLINK_MAX_HANDLE) return;
    probe::SegmentView view;
    if (!view.attached()) return;  // no signs: the watchdog then does its work
    const SharedRegion* region = view.region();
    BeatDetector detector(handle);
    int good = 0;
    std::optional<Clock::time_point> last_beat;
    while (!quit.stop_requested()) {
      auto now = Clock::now();
      BeatSample sample{now, probe::load(region->CurrentHandle),
                        probe::load(region->Records[handle - 1].ExchangeStatus), loop_running()};
      if (detector.feed(sample)) {
        good_beat(++good);
        last_beat = now;
      }
      bool due = !last_beat || now - *last_beat >= kBeatDueAfter;
      std::this_thread::sleep_for(due ? kBeatDueSample : kIdleSample);
    }
  }

  void good_beat(int count) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    policy_.on_beat(Clock::now());
    if (count == 1) {
      notifier_.send("READY=1\nSTATUS=heartbeat running on node " + std::to_string(node_) +
                     ", handle " + std::to_string(handle_));
    }
    notifier_.send("WATCHDOG=1");
    if (metrics_) metrics_->beat(true);
    double elapsed = std::round(seconds_since(start_));
    auto now = WallClock::now();
    ctx_.out.result(iso_time(now) + "  heartbeat alive on node " + std::to_string(node_) +
                        " (handle " + std::to_string(handle_) + "), beat " + std::to_string(count) +
                        " confirmed, " + std::to_string(static_cast<long>(elapsed)) +
                        " s since start",
                    {{"kind", "alive"},
                     {"time", iso_time(now)},
                     {"node", node_},
                     {"handle", handle_},
                     {"beats", count},
                     {"elapsed_seconds", elapsed}});
  }

  Context& ctx_;
  WatchMetrics* const metrics_;
  ServiceNotifier notifier_;
  const int node_;
  const int handle_;
  const Clock::time_point start_;
  mutable std::mutex mutex_;  // the watcher's thread and the main thread
  WatchdogPolicy policy_;
  bool stopped_ = false;
  Clock::time_point last_keep_alive_{};
  std::jthread watcher_;  // last: started once the members above are there
};

std::string how_it_ended(Context& ctx, const WatchSummary& s, double duration_s) {
  if (s.abandoned) return "the heartbeat loop could not be deregistered";
  if (s.end == WatchEnd::kSignal) {
    return (s.service.lost() ? "stopped by " : "deregistered after ") +
           ctx.interrupts.signal_name();
  }
  if (s.end == WatchEnd::kDeadline) {
    return "deregistered after --duration " + std::to_string(static_cast<long>(duration_s)) + " s";
  }
  if (s.end == WatchEnd::kServiceLost) return "the relay service went away or restarted";
  if (s.end == WatchEnd::kOutputFailed) return "deregistered: its output could not be written";
  // The loop returned by itself.
  if (s.register_rc == RC_HB_FAILED) {
    return "failed: an exchange failed or the SP answered with a nonzero Status";
  }
  if (s.register_rc == RC_HB_ALREADY_REGISTERED) {
    return "a heartbeat mark is already set on this handle number (left by an earlier user)";
  }
  if (s.register_rc == RC_SUCCESS) return "deregistered by another caller";
  return "the heartbeat could not be started";
}

void report(Context& ctx, const WatchSummary& s, double duration_s) {
  std::string how = how_it_ended(ctx, s, duration_s);
  report_end(ctx, s, true,
             "heartbeat ended: " + how + "; ran " +
                 std::to_string(static_cast<long>(std::round(s.elapsed_s))) + " s",
             how);
}

}  // namespace

int run_heartbeat(Context& ctx, const HeartbeatOptions& options) {
  std::optional<WatchMetrics> metrics;
  int status = sptools::kExitOk;
  std::optional<splink::Node> node = open_watched(
      ctx, Call::kHeartbeat, options.node, kHeartbeatBufferKB, metrics, options.metrics, status);
  if (!node) return status;
  WatchMetrics* counted = metrics ? &*metrics : nullptr;
  ServiceWatch watch(node->handle());
  auto start = SteadyClock::now();
  std::atomic<int> loop_rc{-1};
  WorkerThread worker;
  ctx.out.note(kVerboseSteps, "RegisterForReverseHB " + node_name(*node) + " on its own thread");
  worker.start(ctx, [&](std::stop_token stop) {
    auto result = node->heartbeat(stop);
    loop_rc = result ? RC_SUCCESS : rc_of(result.error());
  });
  HeartbeatNotify notify(
      ctx, counted, *node, [&worker] { return !worker.finished(); }, start);
  WatchSummary s;
  wait_for_end(ctx, watch, counted,
               {.start = start,
                .seconds = options.duration_s,
                .worker_ended = [&] { return worker.finished(); },
                .next_tick = [&] { return notify.next_tick(); },
                .tick = [&](SteadyClock::time_point now) { notify.tick(now); }},
               s);
  // STOPPING=1 now: the stop may wait for the exchange in progress, which
  // the unit's stop timeout bounds, not its watchdog.
  notify.stopping(std::string("stopping: ") + watch_end_name(s.end, true));
  // A failed heartbeat leaves its mark on the handle, and the mark outlives
  // the handle: the C++ layer clears it, as the library asks.
  finish_watch(ctx, *node, worker, counted, s,
               {.what = "the heartbeat loop",
                .stop_note = "DeRegisterForReverseHB " + node_name(*node) +
                             " until the heartbeat loop has returned",
                .results =
                    [&] {
                      s.elapsed_s = seconds_since(start);
                      s.register_rc = worker.finished() ? loop_rc.load() : -1;
                      // The loop ended on a failed beat.
                      if (counted && !s.service.lost() && s.register_rc == RC_HB_FAILED) {
                        counted->beat(false);
                      }
                    },
                .report = [&] { report(ctx, s, options.duration_s); },
                .while_releasing = [&] { notify.keep_alive(SteadyClock::now()); }});
  if (s.register_rc == RC_HB_FAILED) return sptools::kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS || s.close_rc != RC_SUCCESS;
  return failed ? sptools::kExitLibraryError : sptools::kExitOk;
}

}  // namespace splinkctl
