// Why a watch (events, heartbeat) ends, and the end's name in JSON
// (watch.cpp drives it).
#ifndef SPLINKCTL_WATCH_END_H
#define SPLINKCTL_WATCH_END_H

#include <optional>

namespace splinkctl {

// Why a watch ends, from what the main thread saw at one wake-up. The
// first that holds wins: a reached --count is the work done; a signal is
// the operator's; a lost relay service explains a failure of the call that
// followed it; output that cannot be written ends a watch made for it; a
// deadline counts only when nothing else happened.
enum class WatchEnd { kCount, kSignal, kServiceLost, kOutputFailed, kWorkerEnded, kDeadline };

struct WatchState {
  bool count_reached = false;    // events: --count events printed
  bool signal = false;           // SIGINT or SIGTERM taken
  bool service_lost = false;     // the segment gone or replaced, or the relay unreachable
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
// heartbeat says "loop_returned" and "duration".
inline const char* watch_end_name(WatchEnd end, bool heartbeat) {
  // In the order of WatchEnd: {events, heartbeat}.
  static constexpr const char* kNames[][2] = {{"count", "count"},
                                              {"signal", "signal"},
                                              {"service_lost", "service_lost"},
                                              {"output_failed", "output_failed"},
                                              {"error", "loop_returned"},
                                              {"timeout", "duration"}};
  return kNames[static_cast<int>(end)][heartbeat ? 1 : 0];
}

}  // namespace splinkctl

#endif
