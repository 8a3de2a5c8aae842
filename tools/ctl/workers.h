// The watches' logic with tests of its own (cmd_watch.cpp drives it): why a
// watch ends, the service manager's notifier and the heartbeat's watchdog
// policy, the beat detector, the event log's lines and the event filters.
#ifndef SPLINKCTL_WORKERS_H
#define SPLINKCTL_WORKERS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/service_timeouts.h"

namespace splinkctl {

class Output;

// Why a watch ends, from what the main thread saw at one wake-up. The
// first that holds wins: a reached --count is the work done; a signal is
// the operator's; a lost relay service explains a failure of the call that
// followed it; output that cannot be written ends a watch made for it; a
// deadline counts only when nothing else happened.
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
  // In the order of WatchEnd: {events, heartbeat}.
  static constexpr const char* kNames[][2] = {{"count", "count"},
                                              {"signal", "signal"},
                                              {"service-lost", "service-lost"},
                                              {"output-failed", "output-failed"},
                                              {"error", "loop-returned"},
                                              {"timeout", "duration"}};
  return kNames[static_cast<int>(end)][heartbeat ? 1 : 0];
}

// systemd's notify protocol (sd_notify, when built with libsystemd); sends
// nothing without NOTIFY_SOCKET.
class ServiceNotifier {
 public:
  explicit ServiceNotifier(Output& out);
  // "READY=1\nSTATUS=...", "WATCHDOG=1", ...
  void send(const std::string& message);

 private:
  Output& out_;
  bool active_ = false;
};

// When the heartbeat pings the service manager's watchdog (WATCHDOG=1) and
// what it tells the journal. A confirmed beat always pings; between beats
// a tick pings while the beat in progress is within what the library may
// take for one (an exchange may wait about an hour for readiness, the lock
// and a slow SP), saying so; past that it pings no more, so the watchdog
// fires only when the tool stops ticking or a beat outlives every bound.
class WatchdogPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTick{sptools::service::kWatchdogTickSeconds};
  // A beat on time comes a tick plus its exchange after the previous one:
  // ticks start once a beat is this late, not doubling regular beats.
  static constexpr std::chrono::seconds kLateBy{1};
  static constexpr std::chrono::seconds kOverdue{sptools::service::kBeatOverdueSeconds};
  static constexpr std::chrono::seconds kJournalEvery{30};

  struct Action {
    bool ping = false;
    std::string journal;  // a line for the journal and STATUS=; empty: nothing to say
  };

  // `start`: when the heartbeat loop was started (the first beat's wait begins).
  explicit WatchdogPolicy(Clock::time_point start) : last_beat_(start), last_ping_(start) {}
  Action on_beat(Clock::time_point now);
  Action on_tick(Clock::time_point now);
  // When on_tick next may act (max(): not before a beat).
  Clock::time_point next_tick() const;

 private:
  Clock::time_point last_beat_;
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> last_journal_;  // during the current wait for a beat
  bool overdue_told_ = false;
};

// Each good heartbeat seen from outside RegisterForReverseHB, which reports
// nothing per beat. While an exchange of the handle runs, CurrentHandle
// holds it (set to -1 only after an answer with status 0), and the answer's
// status lands in the handle's ExchangeStatus (-1 after the open). A beat
// is good when CurrentHandle leaves our handle with ExchangeStatus 0 (or
// that turns to 0 between looks) and the loop still runs a moment later: a
// failed beat ends it at once. A hung exchange keeps CurrentHandle ours.
struct BeatSample {
  std::chrono::steady_clock::time_point when;
  std::int32_t current_handle = -1;
  std::int32_t exchange_status = -1;  // the handle's ExchangeStatus
  bool loop_running = false;
};

class BeatDetector {
 public:
  // How long the loop must outlive an exchange for the beat to count.
  static constexpr auto kGrace = std::chrono::milliseconds(50);

  explicit BeatDetector(int handle) : handle_(handle) {}
  // Feeds one look; true when it confirms a good beat.
  bool feed(const BeatSample& sample);

 private:
  const int handle_;
  bool ours_in_progress_ = false;  // CurrentHandle was our handle at the last look
  std::optional<std::int32_t> last_status_;
  std::optional<std::chrono::steady_clock::time_point> candidate_;  // exchange ended well
};

// `events --syslog`'s lines: a reset event and one that could not be
// delivered (malformed, too long) at LOG_WARNING, other events at LOG_INFO.
struct LogLine {
  int priority = 0;
  std::string text;
};

// "node 0 event type 0x05 command 0a0b data 0c", "node 1 RESET event code
// 0x07 type 0x05 command 050210 data 07": hex runs without separators.
LogLine event_log_line(int node, std::span<const std::uint8_t> event);
// An event the library took but could not deliver (its return code).
LogLine lost_event_log_line(int node, int rc);

// The --filter values: command bytes the library compares, as zero-ended
// strings, with an event's. A 00 byte would end one early and an empty one
// match far more than meant: both are refused.
struct Filters {
  std::vector<std::string> bytes;
  std::string error;  // empty when every filter parsed
};
Filters parse_filters(const std::vector<std::string>& hex);

}  // namespace splinkctl

#endif
