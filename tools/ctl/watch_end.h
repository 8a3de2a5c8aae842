// Why a watch (events) or a heartbeat ends, decided from what the main
// thread saw at one wake-up, so that the reason printed is the true one.
// When several hold at once the first listed wins: a reached --count is the
// work done; a signal is the operator's; a lost relay service explains a
// failure of the call that followed it; output that can no longer be
// written ends a watch whose whole purpose is that output; a deadline only
// counts when nothing else happened.
#ifndef SPLINKCTL_WATCH_END_H
#define SPLINKCTL_WATCH_END_H

#include <optional>

namespace splinkctl {

enum class WatchEnd { kCount, kSignal, kServiceLost, kOutputFailed, kWorkerEnded, kDeadline };

struct WatchState {
  bool count_reached = false;    // events: --count events printed
  bool signal = false;           // SIGINT or SIGTERM taken
  bool service_lost = false;     // the service look found the relay gone or replaced
  bool output_failed = false;    // a write to standard output or error failed
  bool worker_ended = false;     // the library call returned by itself (failure, withdrawal)
  bool deadline_passed = false;  // --timeout or --duration
};

// nullopt: nothing ends the watch yet.
inline std::optional<WatchEnd> watch_end(const WatchState& s) {
  if (s.count_reached) return WatchEnd::kCount;
  if (s.signal) return WatchEnd::kSignal;
  if (s.service_lost) return WatchEnd::kServiceLost;
  if (s.output_failed) return WatchEnd::kOutputFailed;
  if (s.worker_ended) return WatchEnd::kWorkerEnded;
  if (s.deadline_passed) return WatchEnd::kDeadline;
  return std::nullopt;
}

// The reason's name in JSON: events says "error" and "timeout" where the
// heartbeat says "loop-returned" and "duration".
inline const char* watch_end_name(WatchEnd end, bool heartbeat) {
  switch (end) {
    case WatchEnd::kCount:
      return "count";
    case WatchEnd::kSignal:
      return "signal";
    case WatchEnd::kServiceLost:
      return "service-lost";
    case WatchEnd::kOutputFailed:
      return "output-failed";
    case WatchEnd::kWorkerEnded:
      return heartbeat ? "loop-returned" : "error";
    case WatchEnd::kDeadline:
      return heartbeat ? "duration" : "timeout";
  }
  return "?";
}

}  // namespace splinkctl

#endif
