// The thread that waits for events through splink::Node::next_event and
// prints each as it arrives. The main thread decides when it stops: a stop
// request ends the wait in progress (the C++ layer withdraws it and leaves
// no withdrawal pending on the handle).
#ifndef SPLINKCTL_EVENT_WORKER_H
#define SPLINKCTL_EVENT_WORKER_H

#include <atomic>
#include <splink.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "context.h"

namespace splinkctl {

class EventLogger;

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

  Context& ctx_;
  splink::Node& node_;
  const Filters& filters_;
  const int limit_;
  EventLogger* logger_ = nullptr;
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
