// What the long-running watches (cmd_events.cpp, cmd_heartbeat.cpp) share,
// and their logic that has tests of its own.
#ifndef SPLINKCTL_WORKERS_H
#define SPLINKCTL_WORKERS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <splink.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/service_timeouts.h"
#include "context.h"
#include "diagnosis.h"
#include "format.h"
#include "metrics.h"
#include "service_watch.h"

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

inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

struct WatchSummary {
  WatchEnd end = WatchEnd::kSignal;
  ServiceFinding service;  // the look at the end
  int events = 0;          // events: how many were printed
  double elapsed_s = 0;
  int register_rc = -1;    // the last RegisterForEvents / RegisterForReverseHB; -1: none
  int close_rc = -1;       // -1: not closed
  bool abandoned = false;  // the call could not be ended
  bool lock_left = false;  // left with the lock file open (service lost, on a signal)
};

// The end line: `text` with the lost relay service and the calls' codes;
// in JSON every key of {kind:"end", ...} is always there (events adds its count).
void report_end(Context& ctx, const WatchSummary& s, bool heartbeat, std::string text,
                const std::string& how);

// The metrics file, written before the open (so that it is there, with the
// earlier run's counts, while the open waits for a relay service that
// restarts), then the open and its checks: nullopt and `status` set when
// the watch cannot start.
std::optional<splink::Node> open_watched(Context& ctx, Call call, int node, int buffer_kb,
                                         std::optional<WatchMetrics>& metrics,
                                         const std::string& metrics_path, int& status);

// The thread in a watch's blocking library call; wakes the main thread once
// it has left its last call. A stop request makes the C++ layer withdraw it.
class WorkerThread {
 public:
  ~WorkerThread() { join(); }
  void start(Context& ctx, std::function<void(std::stop_token)> work);
  void stop() { thread_.request_stop(); }
  bool finished() const { return finished_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Leaves the thread running; for a call that cannot be ended.
  void abandon() { thread_.detach(); }

 private:
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// What ends a watch besides signals, output, relay service and deadline
// (`seconds` after `start`; 0: none).
struct WatchWait {
  SteadyClock::time_point start;
  double seconds = 0;
  std::function<bool()> worker_ended;
  std::function<bool()> count_reached = [] { return false; };
  // The heartbeat's ticks: when the next is due, and the tick itself.
  std::function<SteadyClock::time_point()> next_tick = [] {
    return SteadyClock::time_point::max();
  };
  std::function<void(SteadyClock::time_point)> tick = [](SteadyClock::time_point) {};
};

// Wakes at least once per event look to look at the relay service, when a
// tick is due, and to write the metrics file after each change and at least
// every 15 s: this thread is never inside a library call. Fills in the end
// and the last look.
void wait_for_end(Context& ctx, const ServiceWatch& watch, WatchMetrics* metrics,
                  const WatchWait& wait, WatchSummary& summary);

// The end of a watch once wait_for_end returned. With the relay service
// lost, withdrawing or closing would wait for a readiness that never comes:
// the process leaves (exit 5) once it holds no lock, the call left running.
// Else the worker is stopped and the handle closed; a call that cannot be
// ended gives the handle back through the C call and leaves (exit 4).
struct WatchFinish {
  std::string what;                               // "the event wait", for the notes
  std::string stop_note;                          // the verbose note before the stop
  bool stop_finished = false;                     // stop (and note) a worker that has ended, too
  std::function<void()> results;                  // the worker's results into the summary
  std::function<void()> report;                   // the end line
  std::function<void()> while_releasing = [] {};  // waiting for the lock to go
};
void finish_watch(Context& ctx, splink::Node& node, WorkerThread& worker, WatchMetrics* metrics,
                  WatchSummary& s, const WatchFinish& finish);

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
