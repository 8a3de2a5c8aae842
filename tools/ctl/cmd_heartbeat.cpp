// `heartbeat`: RegisterForReverseHB on a thread of its own while the main
// thread prints a sign of life every few seconds; DeRegisterForReverseHB
// from the main thread ends it on Ctrl-C or after --duration.
#include <splink.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "commands.h"
#include "format.h"
#include "heartbeat_notify.h"
#include "node_handle.h"
#include "withdraw.h"

namespace splinkctl {
namespace {

constexpr auto kAlivePeriod = std::chrono::seconds(5);
// The library's heartbeat uses its own 4262-byte buffer (the most an
// exchange ever copies); the handle's buffer size only bounds the reply, so
// take the largest.
constexpr int kHeartbeatBufferKB = SPLINK_MAX_BUFFER_KB;

class HeartbeatWorker {
 public:
  HeartbeatWorker(Context& ctx, int handle) : ctx_(ctx), handle_(handle) {}
  void start() {
    thread_ = std::thread([this] {
      rc_ = RegisterForReverseHB(handle_);
      finished_ = true;
      ctx_.wakeup.notify();
    });
  }
  bool finished() const { return finished_; }
  int rc() const { return rc_; }
  void join() { thread_.join(); }

 private:
  Context& ctx_;
  const int handle_;
  std::atomic<bool> finished_{false};
  std::atomic<int> rc_{-1};
  std::thread thread_;
};

enum class End { kLoopReturned, kSignal, kDuration };

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void report_alive(Context& ctx, const NodeHandle& handle, SteadyClock::time_point start) {
  double elapsed = std::round(seconds_since(start));
  ctx.out.result(iso_time(WallClock::now()) + "  heartbeat alive on " + handle.name() + ", " +
                     std::to_string(static_cast<long>(elapsed)) + " s since start",
                 {{"kind", "alive"},
                  {"time", iso_time(WallClock::now())},
                  {"node", handle.node()},
                  {"handle", handle.handle()},
                  {"elapsed_s", elapsed}});
}

End run_until_end(Context& ctx, const NodeHandle& handle, const HeartbeatWorker& worker,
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
    report_alive(ctx, handle, start);
  }
  return worker.finished() ? End::kLoopReturned : End::kSignal;
}

struct Summary {
  End end;
  double elapsed_s = 0;
  int register_rc = -1;
  int deregister_rc = -1;  // -1: not called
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
  add("DeRegisterForReverseHB", s.deregister_rc);
  add("CloseSPDriver", s.close_rc);
  const char* reason = s.end == End::kSignal     ? "signal"
                       : s.end == End::kDuration ? "duration"
                                                 : "loop-returned";
  Json object = {{"kind", "end"},
                 {"reason", reason},
                 {"how", how_it_ended(ctx, s, duration_s)},
                 {"elapsed_s", s.elapsed_s},
                 {"register", optional_rc(s.register_rc)},
                 {"deregister", optional_rc(s.deregister_rc)},
                 {"close", optional_rc(s.close_rc)},
                 {"abandoned", s.abandoned}};
  if (s.end == End::kSignal) object["signal"] = ctx.interrupts.signal_name();
  ctx.out.result(text, object);
}

ExitCode exit_code(const Summary& s) {
  if (s.register_rc == RC_HB_FAILED) return kExitHeartbeatFailed;
  bool failed = s.abandoned || s.register_rc != RC_SUCCESS ||
                (s.deregister_rc >= 0 && s.deregister_rc != RC_SUCCESS) || s.close_rc != RC_SUCCESS;
  return failed ? kExitLibraryError : kExitOk;
}

}  // namespace

int run_heartbeat(Context& ctx, const HeartbeatOptions& options) {
  NodeHandle handle(ctx);
  if (handle.open(options.node, kHeartbeatBufferKB) != RC_SUCCESS) return kExitLibraryError;
  if (ctx.interrupts.requested()) {
    ctx.out.warn("interrupted during the open; closing the handle");
    return handle.close() == RC_SUCCESS ? kExitInterrupted : kExitLibraryError;
  }

  auto start = SteadyClock::now();
  HeartbeatWorker worker(ctx, handle.handle());
  ctx.out.note(kVerboseSteps, "RegisterForReverseHB " + handle.name() + " on its own thread");
  worker.start();
  // Under systemd: READY=1 after the first good beat, WATCHDOG=1 after each.
  HeartbeatNotify notify(ctx.out, handle.handle(), handle.node(),
                         [&worker] { return !worker.finished(); });
  Summary summary{run_until_end(ctx, handle, worker, options.duration_s, start)};
  auto deregister = [&] { return DeRegisterForReverseHB(handle.handle()); };
  if (!worker.finished()) {
    Withdrawal withdrawal = withdraw(ctx, "DeRegisterForReverseHB " + handle.name(), deregister,
                                     [&] { return worker.finished(); });
    summary.deregister_rc = withdrawal.rc;
    summary.abandoned = !withdrawal.worker_ended;
  } else if (worker.rc() == RC_HB_FAILED) {
    // A failed heartbeat leaves its mark on the handle, and the mark outlives
    // the handle: clear it, as the library asks, before closing.
    summary.deregister_rc = deregister();
  }
  summary.elapsed_s = seconds_since(start);
  summary.register_rc = worker.finished() ? worker.rc() : -1;
  if (!summary.abandoned) worker.join();
  summary.close_rc = handle.close();
  notify.stopping(how_it_ended(ctx, summary, options.duration_s));
  report_end(ctx, summary, options.duration_s);
  if (summary.abandoned) {
    // The worker still runs on this frame: end the process without unwinding under it.
    std::fflush(nullptr);
    std::_Exit(kExitLibraryError);
  }
  return exit_code(summary);
}

}  // namespace splinkctl
