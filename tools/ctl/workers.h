// What the long-running watches (events, heartbeat) share: why a watch
// ends and its end line, the worker thread inside the blocking library
// call, the main thread's wait for the end, leaving when a call cannot be
// ended, the service manager's notifier, and the logic with tests of its
// own (the watchdog policy, the beat detector, the event log's lines, the
// event filters). cmd_events.cpp and cmd_heartbeat.cpp build on them.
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

// Why a watch (events) or a heartbeat ends, decided from what the main
// thread saw at one wake-up, so that the reason printed is the true one.
// When several hold at once the first listed wins: a reached --count is the
// work done; a signal is the operator's; a lost relay service explains a
// failure of the call that followed it; output that can no longer be
// written ends a watch whose whole purpose is that output; a deadline only
// counts when nothing else happened.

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

// The end line: `text` ("end: ...") with the lost relay service, the
// calls' codes and the JSON {kind:"end", reason, how, elapsed_seconds,
// register, close, clean, abandoned, signal, service_lost, lock_left}, every
// key always there; events adds its count.
void report_end(Context& ctx, const WatchSummary& s, bool heartbeat, std::string text,
                const std::string& how);

// The metrics file (written at once, so that it is there with the earlier
// run's counts while the open waits for a relay service that restarts), the
// open, the pre-check's refusal and a signal during the open: nullopt with
// `status` set when the watch cannot start.
std::optional<splink::Node> open_watched(Context& ctx, Call call, int node, int buffer_kb,
                                         std::optional<WatchMetrics>& metrics,
                                         const std::string& metrics_path, int& status);

// The thread inside a watch's blocking library call; it wakes the main
// thread once it has left its last call. A stop request ends the call in
// progress (the C++ layer withdraws it).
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

// What the main thread waits for besides the signals, the output, the
// relay service and the deadline (`seconds` after `start`; 0: none).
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
// tick is due, and to write the metrics file (when there is one) after each
// change and at least every 15 s: this thread is never inside a library
// call. Fills in why the watch ended and the last look.
void wait_for_end(Context& ctx, const ServiceWatch& watch, WatchMetrics* metrics,
                  const WatchWait& wait, WatchSummary& summary);

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished);

// A worker may be inside a library call that holds the lock file (an
// exchange polling for an answer that a dead relay service never gives).
// Waits until this process has no descriptor open on it, at most as long as
// the library holds the lock in one call (the reply poll); not at all with
// `prompt` (a stop on a signal while the relay service is gone) or once a
// signal comes. `while_waiting` runs at each look (a service's keep-alive).
// True when the lock file was still held at the end.
bool release_lock_before_leaving(Context& ctx, bool prompt,
                                 const std::function<void()>& while_waiting = {});

// The end of a process whose worker is still inside the library: flushes
// the output and exits without unwinding under the worker (no destructor
// closes the handle into a segment that is not ours any more).
[[noreturn]] void leave_now(int exit_code);

// systemd's notify protocol (libsystemd's sd_notify, when splinkctl is built
// with it). Without NOTIFY_SOCKET in the environment it sends nothing.
class ServiceNotifier {
 public:
  explicit ServiceNotifier(Output& out);
  // "READY=1\nSTATUS=...", "WATCHDOG=1", ...
  void send(const std::string& message);

 private:
  Output& out_;
  bool active_ = false;
};

// When the heartbeat tells the service manager's watchdog that it is alive
// (WATCHDOG=1), and what it tells the journal meanwhile. A confirmed beat
// always pings. Between beats the tool pings once a tick while the beat in
// progress is still within what the library may take for one (the pause and
// a whole exchange, which may legitimately wait for readiness, the lock and
// a slow SP for about an hour), saying so in the journal; past that bound
// it pings no more, so the unit's watchdog fires only when the tool itself
// stops ticking or a beat outlives every bound of the library.
class WatchdogPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTick{sptools::service::kWatchdogTickSeconds};
  // A beat on time comes a tick after the previous one plus its exchange
  // (tens of milliseconds): a tick only once a beat is this much late, so
  // that regular beats are not doubled by ticks.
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
  // The next time on_tick may have something to do (max() once nothing
  // more will come until a beat).
  Clock::time_point next_tick() const;

 private:
  Clock::time_point last_beat_;
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> last_journal_;  // during the current wait for a beat
  bool overdue_told_ = false;
};

// Seeing each good heartbeat from outside the library. RegisterForReverseHB
// runs its loop inside one blocking call and reports nothing per beat, yet a
// service manager's watchdog wants a sign after each good one, and none from
// a loop that hangs in an exchange. The segment shows both:
//   - while an exchange of the handle runs, CurrentHandle holds the handle;
//     the library sets it to -1 only after an answer with status 0;
//   - the relay service writes each answer's status into the handle's
//     ExchangeStatus, which the open sets to -1.
// A beat is good when CurrentHandle leaves our handle with ExchangeStatus 0
// (or ExchangeStatus turns to 0 between two looks), and the loop is still
// running a moment later: after a failed beat the loop returns at once. A
// hung exchange keeps CurrentHandle on our handle, so no sign comes.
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

// `events --syslog`'s lines (facility daemon): a reset event and an event
// that could not be delivered (malformed, or too long for the buffer) at
// LOG_WARNING, other events at LOG_INFO.
struct LogLine {
  int priority = 0;
  std::string text;
};

// "node 0 event type 0x05 command 0a0b data 0c", "node 1 RESET event code
// 0x07 type 0x05 command 050210 data 07": hex runs without separators.
LogLine event_log_line(int node, std::span<const std::uint8_t> event);
// An event the library took but could not deliver (its return code).
LogLine lost_event_log_line(int node, int rc);

// The --filter values, each the command bytes the library compares, as a
// zero-terminated string, with an event's: a zero byte would end it early
// and an empty filter would match far more than intended, so both are
// refused.
struct Filters {
  std::vector<std::string> bytes;
  std::string error;  // empty when every filter parsed
};
Filters parse_filters(const std::vector<std::string>& hex);

}  // namespace splinkctl

#endif
