// The thread that calls RegisterForEvents back to back and prints what each
// call delivers. The main thread decides when it calls and ends its waits
// with DeregisterForEvents.
#ifndef SPLINKCTL_EVENT_WORKER_H
#define SPLINKCTL_EVENT_WORKER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "node_handle.h"

namespace splinkctl {

class EventLogger;

struct Filters {
  std::vector<std::string> bytes;
  std::vector<const char*> pointers;  // into `bytes`, as the library takes them
  std::string error;                  // empty when every filter parsed
};
Filters parse_filters(const std::vector<std::string>& hex);

class EventWorker {
 public:
  // Prints the first `limit` events (0: all) and then no more.
  EventWorker(Context& ctx, const NodeHandle& handle, const Filters& filters, int limit);
  ~EventWorker();  // finishes, unless finished or abandoned
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  void start();
  // events --syslog: each call's result to the log, and past a malformed event.
  void log_to(EventLogger* logger) { logger_ = logger; }
  // true: call again as soon as a call returns; false: make no further call
  // once the call in progress (if any) returns.
  void set_calling(bool calling);
  // Events from here on are no longer printed (a reset event is still
  // reported, on standard error, since taking it hides it from others).
  void stop_printing() { printing_ = false; }
  // Ends the thread once no call is in progress, and joins it.
  void finish();
  // Leaves the thread running; for a call that cannot be ended.
  void abandon();

  bool in_call() const;
  // How long the call in progress has run; zero when there is none.
  SteadyClock::duration call_age() const;
  bool failed() const { return failure_rc_ >= 0; }
  int failure_rc() const { return failure_rc_; }
  bool count_reached() const { return limit_ > 0 && delivered_ >= limit_; }
  int delivered() const { return delivered_; }
  // Code of the call that returned last; -1 before the first.
  int last_rc() const { return last_rc_; }

 private:
  void run();
  void handle_result(int rc, std::span<const std::uint8_t> buffer);
  void report_event(WallClock::time_point when, std::span<const std::uint8_t> buffer);
  void report_lost(WallClock::time_point when);
  void report_malformed(WallClock::time_point when);

  Context& ctx_;
  const NodeHandle& handle_;
  const Filters& filters_;
  const int limit_;
  EventLogger* logger_ = nullptr;
  bool malformed_ = false;  // the last call took a malformed event
  std::atomic<bool> printing_{true};
  std::atomic<int> delivered_{0};
  std::atomic<int> failure_rc_{-1};
  std::atomic<int> last_rc_{-1};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool calling_ = false;
  bool quit_ = false;
  bool in_call_ = false;
  SteadyClock::time_point call_started_;
  std::thread thread_;
};

}  // namespace splinkctl

#endif
