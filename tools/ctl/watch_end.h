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
#include <string>

#include "format.h"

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

// The end of a watch, the same for events and heartbeat: each adds its own
// count ("events") to the object.
struct EndFacts {
  WatchEnd end = WatchEnd::kSignal;
  bool heartbeat = false;
  std::string how;  // in words
  double elapsed_seconds = 0;
  int register_rc = -1;  // -1: not called
  int close_rc = -1;
  bool abandoned = false;       // the call could not be ended
  std::string signal;           // the signal that stopped it, if one did
  Json service_lost = nullptr;  // {verdict, seen} when the relay service was lost
  bool lock_left = false;       // left with the lock file open (service lost, on a signal)
};

inline Json end_json(const EndFacts& f) {
  auto rc = [](int code) { return code < 0 ? Json() : rc_json(code); };
  return {{"kind", "end"},
          {"reason", watch_end_name(f.end, f.heartbeat)},
          {"how", f.how},
          {"elapsed_seconds", f.elapsed_seconds},
          {"register", rc(f.register_rc)},
          {"close", rc(f.close_rc)},
          {"clean", !f.abandoned && f.service_lost.is_null()},
          {"abandoned", f.abandoned},
          {"signal", f.signal.empty() ? Json() : Json(f.signal)},
          {"service_lost", f.service_lost},
          {"lock_left", f.lock_left}};
}

}  // namespace splinkctl

#endif
