// `heartbeat`: Node::heartbeat (RegisterForReverseHB) on a thread of its
// own while the main thread prints a sign of life every few seconds; a stop
// request, which the C++ layer turns into DeRegisterForReverseHB, ends it on
// Ctrl-C or after --duration.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <splink.hpp>
#include <thread>

#include "call_guard.h"
#include "commands.h"
#include "format.h"
#include "heartbeat_notify.h"
#include "node_report.h"
#include "stop_wait.h"

namespace splinkctl {
namespace {

constexpr auto kAlivePeriod = std::chrono::seconds(5);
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

enum class End { kLoopReturned, kSignal, kDuration };

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void report_alive(Context& ctx, const splink::Node& node, SteadyClock::time_point start) {
  double elapsed = std::round(seconds_since(start));
  ctx.out.result(iso_time(WallClock::now()) + "  heartbeat alive on " + node_name(node) + ", " +
                     std::to_string(static_cast<long>(elapsed)) + " s since start",
                 {{"kind", "alive"},
                  {"time", iso_time(WallClock::now())},
                  {"node", node.node()},
                  {"handle", node.handle()},
                  {"elapsed_s", elapsed}});
}

End run_until_end(Context& ctx, const splink::Node& node, const HeartbeatWorker& worker,
                  double duration_s, SteadyClock::time_point start) {
  auto deadline = SteadyClock::time_point::max();
  if (duration_s > 0) {
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(duration_s));
  }
  auto done = [&] { return worker.finished() || ctx.interrupts.requested(); };
  for (auto next_alive = start + kAlivePeriod;; next_alive += kAlivePeriod) {
    if (ctx.wakeup.wait_until(std::min(next_alive, deadline), done)) break;
    if (SteadyClock::now() >= deadline) return End::kDuration;
    report_alive(ctx, node, start);
  }
  return worker.finished() ? End::kLoopReturned : End::kSignal;
}

struct Summary {
  End end;
  double elapsed_s = 0;
  int register_rc = -1;
  int close_rc = -1;
  bool abandoned = false;
};

Json optional_rc(int rc) { return rc < 0 ? Json() : rc_json(rc); }

std::string how_it_ended(Context& ctx, const Summary& s, double duration_s) {
  if (s.abandoned) return "the heartbeat loop could not be deregistered";
  switch (s.end) {
    case End::kSignal:
      return "deregistered after " + ctx.interrupts.signal_name();
    case End::kDuration:
      return "deregistered after --duration " + std::to_string(static_cast<long>(duration_s)) +
             " s";
    case End::kLoopReturned:
      break;
  }
  switch (s.register_rc) {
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

void report_end(Context& ctx, const Summary& s, double duration_s) {
  std::string text = "heartbeat ended: " + how_it_ended(ctx, s, duration_s) + "; ran " +
                     std::to_string(static_cast<long>(std::round(s.elapsed_s))) + " s";
  auto add = [&](const char* call, int rc) {
    if (rc >= 0) text += std::string("; ") + call + " " + SplinkReturnCodeName(rc);
  };
  add("RegisterForReverseHB", s.register_rc);
  add("CloseSPDriver", s.close_rc);
  const char* reason = s.end == End::kSignal     ? "signal"
                       : s.end == End::kDuration ? "duration"
                                                 : "loop-returned";
  Json object = {{"kind", "end"},
                 {"reason", reason},
                 {"how", how_it_ended(ctx, s, duration_s)},
                 {"elapsed_s", s.elapsed_s},
                 {"register", optional_rc(s.register_rc)},
                 {"close", optional_rc(s.close_rc)},
                 {"abandoned", s.abandoned}};
  if (s.end == End::kSignal) object["signal"] = ctx.interrupts.signal_name();
  ctx.out.result(text, object);
}

ExitCode exit_code(const Summary& s) {
  if (s.register_rc == RC_HB_FAILED) return kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS || s.close_rc != RC_SUCCESS;
  return failed ? kExitLibraryError : kExitOk;
}

}  // namespace

int run_heartbeat(Context& ctx, const HeartbeatOptions& options) {
  ExitCode open_failure = kExitLibraryError;
  std::optional<splink::Node> node =
      open_node(ctx, options.node, kHeartbeatBufferKB, &open_failure);
  if (!node) return open_failure;
  if (auto refused = CallGuard(ctx, Call::kHeartbeat, options.node).refusal()) return *refused;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return close_node(ctx, *node) == RC_SUCCESS ? kExitInterrupted : kExitLibraryError;
  }

  auto start = SteadyClock::now();
  HeartbeatWorker worker(ctx, *node);
  ctx.out.note(kVerboseSteps, "RegisterForReverseHB " + node_name(*node) + " on its own thread");
  worker.start();
  // Under systemd: READY=1 after the first good beat, WATCHDOG=1 after each.
  HeartbeatNotify notify(ctx.out, node->handle(), node->node(),
                         [&worker] { return !worker.finished(); });
  Summary summary{run_until_end(ctx, *node, worker, options.duration_s, start)};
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
  if (summary.abandoned) {
    // The worker still runs in the library on this Node: give the handle
    // back through the C call and end the process without unwinding under it.
    summary.close_rc = CloseSPDriver(node->handle());
    report_end(ctx, summary, options.duration_s);
    worker.abandon();
    std::fflush(nullptr);
    std::_Exit(kExitLibraryError);
  }
  worker.join();
  summary.close_rc = close_node(ctx, *node);
  notify.stopping(how_it_ended(ctx, summary, options.duration_s));
  report_end(ctx, summary, options.duration_s);
  return exit_code(summary);
}

}  // namespace splinkctl
