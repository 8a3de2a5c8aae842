// The long-running watches in one place: why a watch ends, leaving when a
// library call cannot be ended, the service manager's notifier and the
// heartbeat's watchdog policy, the beat watcher that confirms each beat, the
// heartbeat's notifications built on them, the event log, and the event
// worker. cmd_events.cpp and cmd_heartbeat.cpp drive them.
#ifndef SPLINKCTL_WORKERS_H
#define SPLINKCTL_WORKERS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <splink.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/service_timeouts.h"
#include "context.h"
#include "format.h"
#include "probe.h"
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

// How a watch ended, the same for events and heartbeat.
struct Ending {
  WatchEnd end = WatchEnd::kSignal;
  ServiceFinding service;  // the look at the end
};

struct WatchSummary {
  Ending ending;
  int events = 0;  // events: how many were printed
  double elapsed_s = 0;
  int register_rc = -1;    // the last RegisterForEvents / RegisterForReverseHB; -1: none
  int close_rc = -1;       // -1: not closed
  bool abandoned = false;  // the call could not be ended
  bool lock_left = false;  // left with the lock file open (service lost, on a signal)
};

// `start` plus `seconds`; never when `seconds` is 0 (no --timeout, --duration).
SteadyClock::time_point deadline_after(SteadyClock::time_point start, double seconds);

// {kind:"end", reason, how, elapsed_seconds, register, close, clean,
// abandoned, signal, service_lost, lock_left}: every key always there;
// events adds its count.
Json end_json(const WatchSummary& s, bool heartbeat, const std::string& how,
              const std::string& signal);

// Waiting for a worker whose blocking library call was asked to stop, and
// leaving when there is nothing left to stop.

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished);

// How a process whose relay service is lost gave the lock file back.
struct LockRelease {
  bool held_at_end = false;  // it still had the lock file open when it left
  double waited_s = 0;
};

// A worker may be inside a library call that holds the lock file (an
// exchange polling for an answer that a dead relay service never gives).
// Waits until this process has no descriptor open on it, at most as long as
// the library holds the lock in one call (the reply poll). With
// `prompt` (a stop on a signal while the relay service is gone) it does not
// wait, and neither once a signal comes during the wait. `while_waiting`
// runs at each look while it waits (a service's keep-alive).
LockRelease release_lock_before_leaving(Context& ctx, bool prompt,
                                        const std::function<void()>& while_waiting = {});

// The end of a process whose worker is still inside the library: flushes
// the output and exits without unwinding under the worker (no destructor
// closes the handle into a segment that is not ours any more).
[[noreturn]] void leave_now(int exit_code);

// Telling a service manager how a long-running command is doing, through
// systemd's notify protocol (libsystemd's sd_notify, when splinkctl is built
// with it). Without NOTIFY_SOCKET in the environment every call does nothing.

class Output;

class ServiceNotifier {
 public:
  explicit ServiceNotifier(Output& out);

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool active() const { return active_; }
  // READY=1 with a STATUS= line: the service is up.
  void ready(const std::string& status);
  // WATCHDOG=1: the service is still doing its work.
  void watchdog();
  // A STATUS= line alone: what the service is doing.
  void status(const std::string& status);
  // STOPPING=1 with a STATUS= line.
  void stopping(const std::string& status);

  static bool built_with_systemd();

 private:
  void send(const std::string& message);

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
  explicit WatchdogPolicy(Clock::time_point start);

  // A beat was confirmed at `now`: ping.
  Action on_beat(Clock::time_point now);
  // The tool's own tick, at any time; pings when one is due.
  Action on_tick(Clock::time_point now);
  // The next time on_tick may have something to do (Clock::time_point::max()
  // once nothing more will come until a beat).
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

// The decisions, on one look at a time.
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

// Samples the segment every few milliseconds on a thread of its own and calls
// `on_good_beat` with the count of good beats so far.
class BeatWatcher {
 public:
  using OnGoodBeat = std::function<void(int count)>;
  BeatWatcher(int handle, std::function<bool()> loop_running, OnGoodBeat on_good_beat);
  ~BeatWatcher();  // stops the thread
  BeatWatcher(const BeatWatcher&) = delete;
  BeatWatcher& operator=(const BeatWatcher&) = delete;

  void start();
  void stop();

 private:
  void run();

  const int handle_;
  std::function<bool()> loop_running_;
  OnGoodBeat on_good_beat_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The one source of truth for the heartbeat's beats. The BeatWatcher
// confirms each good beat from the segment; from that one place come the
// "alive" lines (through `on_beat`) and, as a Type=notify service, READY=1
// after the first and WATCHDOG=1 after each. Between beats the main thread
// ticks it: WATCHDOG=1 once a tick while the beat in progress is within the
// library's bounds (WatchdogPolicy), with a line saying that no beat came;
// STOPPING=1 once the heartbeat stops, after which nothing more is said.
// Without NOTIFY_SOCKET only the lines are printed.

class HeartbeatNotify {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the count of confirmed beats so far, on the watcher's thread.
  using OnBeat = std::function<void(int count)>;
  // Called with the line to print while no beat is confirmed.
  using OnWaiting = std::function<void(const std::string& line)>;

  // `loop_running`: whether RegisterForReverseHB has not returned yet;
  // `start`: when the loop was started.
  HeartbeatNotify(Output& out, int handle, int node, std::function<bool()> loop_running,
                  Clock::time_point start, OnBeat on_beat, OnWaiting on_waiting);
  ~HeartbeatNotify();
  HeartbeatNotify(const HeartbeatNotify&) = delete;
  HeartbeatNotify& operator=(const HeartbeatNotify&) = delete;

  // The main thread's tick, once a look found the relay service still there.
  void tick(Clock::time_point now);
  // When the next tick is due.
  Clock::time_point next_tick() const;
  // From here on no more lines or pings; STOPPING=1 with `why`.
  void stopping(const std::string& why);
  // WATCHDOG=1 at most once a tick, also after stopping(): for a process
  // that leaves but must first wait, within the library's bounds, for a
  // call of its own to give the lock file back. Killed by the watchdog
  // there, it would leave that lock behind.
  void keep_alive(Clock::time_point now);

 private:
  void good_beat(int count);

  ServiceNotifier notifier_;
  const std::string status_;
  OnBeat on_beat_;
  OnWaiting on_waiting_;
  mutable std::mutex mutex_;  // the watcher's thread and the main thread
  WatchdogPolicy policy_;
  bool stopped_ = false;
  Clock::time_point last_keep_alive_{};
  std::unique_ptr<BeatWatcher> watcher_;
};

// `events --syslog`: every event to the system log, one line each, for a
// service that logs a node's events for as long as the server runs.
// Facility daemon; a reset event at LOG_WARNING, other events at LOG_INFO;
// an event that could not be delivered (malformed, or too long for the
// buffer) is logged as such at LOG_WARNING and the watch goes on.

struct LogLine {
  int priority = 0;  // LOG_INFO or LOG_WARNING
  std::string text;
};

// "node 0 event type 0x05 command 0a0b data 0c", "node 1 RESET event code
// 0x07 type 0x05 command 050210 data 07": hex runs without separators.
LogLine event_log_line(int node, std::span<const std::uint8_t> event);
// An event the library took but could not deliver (its return code).
LogLine lost_event_log_line(int node, int rc);

// Whether the ring slot just before `read_index` holds a message whose header
// claims more than a slot holds: what RegisterForEvents refuses with
// RC_SYSTEM_ERROR, taking the event. `read_index_before` is the handle's
// read position before the call (-1: not registered yet).
bool took_malformed_event(const NodeBlock& block, std::int32_t read_index_before,
                          std::int32_t read_index_after);

class EventSyslog {
 public:
  // Opens the log as "splinkctl" with the pid, facility daemon; `echo`
  // copies each line to standard error too.
  explicit EventSyslog(bool echo);
  ~EventSyslog();
  EventSyslog(const EventSyslog&) = delete;
  EventSyslog& operator=(const EventSyslog&) = delete;

  void log(const LogLine& line);
};

// The log of one handle's watch: notes the read position before each call,
// so that an RC_SYSTEM_ERROR can be told apart in the log: a malformed event
// the call took (LOG_WARNING) or an unusable segment, node or lock
// (LOG_ERR). Whether the watch goes on is the event worker's decision.
class EventLogger {
 public:
  EventLogger(bool echo, int handle, int node);
  void before_call();
  // Logs what the call returned; true when it was a malformed event taken.
  bool after_call(int rc, std::span<const std::uint8_t> buffer);

 private:
  EventSyslog log_;
  probe::SegmentView view_;
  const int handle_;
  const int node_;
  std::int32_t read_index_before_ = -1;
};

// The thread that waits for events through splink::Node::next_event and
// prints each as it arrives. The main thread decides when it stops: a stop
// request ends the wait in progress (the C++ layer withdraws it and leaves
// no withdrawal pending on the handle).

class EventLogger;
class WatchMetrics;

struct Filters {
  std::vector<std::string> bytes;  // each filter's command bytes
  std::string error;               // empty when every filter parsed
};
Filters parse_filters(const std::vector<std::string>& hex);

class EventWorker {
 public:
  // Prints the first `limit` events (0: all) and then no more.
  EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit);
  ~EventWorker();  // stops and joins, unless abandoned
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  void start();
  // events --syslog: each call's result to the system log too.
  void log_to(EventLogger* logger) { logger_ = logger; }
  // events --metrics: what each call took from the ring, counted.
  void count_to(WatchMetrics* metrics) { metrics_ = metrics; }
  // Ends the wait in progress and makes no further call; events delivered
  // from here on are not printed (a reset event is still reported, on
  // standard error, since taking it hides it from others). Returns at once
  // or after one withdrawal (which may wait for the relay service).
  void stop();
  // Prints nothing more, without ending the wait: for a wait on a segment
  // that is not served any more, which no withdrawal could reach.
  void mute() { printing_ = false; }
  // The thread has left its last library call.
  bool finished() const { return finished_; }
  void join();
  // Leaves the thread running; for a wait that cannot be ended.
  void abandon();

  bool failed() const { return failure_rc_ >= 0; }
  int failure_rc() const { return failure_rc_; }
  bool count_reached() const { return limit_ > 0 && delivered_ >= limit_; }
  int delivered() const { return delivered_; }
  // Code of the call that returned last; -1 before the first.
  int last_rc() const { return last_rc_; }
  // Calls in a row that returned RC_SYSTEM_ERROR, each of which may have
  // taken a malformed ring event; past a full ring of them the watch fails.
  static constexpr int kMaxSystemErrorsInARow = SPLINK_RING_SLOTS + 1;

 private:
  void run(std::stop_token stop);
  // False when the watch cannot go on.
  bool handle_result(const splink::Result<splink::Event>& result, bool stopping);
  void report_event(WallClock::time_point when, const splink::Event& event, bool stopping);
  void report_lost(WallClock::time_point when, int rc);
  void count(const splink::Result<splink::Event>& result, int rc);

  Context& ctx_;
  splink::Node& node_;
  const Filters& filters_;
  const int limit_;
  EventLogger* logger_ = nullptr;
  WatchMetrics* metrics_ = nullptr;
  std::atomic<bool> printing_{true};
  std::atomic<int> delivered_{0};
  std::atomic<int> failure_rc_{-1};
  std::atomic<int> last_rc_{-1};
  std::atomic<bool> finished_{false};
  int system_errors_in_a_row_ = 0;  // worker thread only
  std::jthread thread_;
};

}  // namespace splinkctl

#endif
