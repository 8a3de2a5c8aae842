// Ctrl-C handling without signal handlers: SIGINT and SIGTERM are blocked in
// every thread and taken synchronously by one watcher thread, which only
// records them and wakes the main thread. Library calls are never made from
// signal context and never cut short: the library holds the shared lock file
// inside its calls, and a process killed there would leave it behind.
#ifndef SPLINKCTL_INTERRUPTS_H
#define SPLINKCTL_INTERRUPTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace splinkctl {

using SteadyClock = std::chrono::steady_clock;

// The main thread sleeps on it until a worker finished, a signal came or a
// deadline passed.
class Wakeup {
 public:
  void notify();
  // Returns pred() once it holds or `deadline` has passed.
  template <class Predicate>
  bool wait_until(SteadyClock::time_point deadline, Predicate pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, pred);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Sleeps until `until` or a stop request, whichever comes first, on a
// thread that is never inside a library call then; true: stopped.
bool sleep_until(std::stop_token stop, SteadyClock::time_point until);

class Output;

class Interrupts {
 public:
  // Must run in main before any other thread starts, so that every thread
  // inherits the blocked signals.
  static void block();
  // SIGUSR1 is how a library call wakes the relay service; a hostile writer
  // of the segment can name another client as the service, which SIGUSR1's
  // default action would end, perhaps holding the lock file. Ignores it,
  // unless a handler for it is in place already.
  static void ignore_service_wakeups();

  Interrupts(Wakeup& wakeup, Output& out);
  ~Interrupts();

  bool requested() const { return signal_ != 0; }
  std::string signal_name() const;

 private:
  void watch();

  Wakeup& wakeup_;
  Output& out_;
  std::atomic<int> signal_{0};
  std::atomic<bool> quit_{false};
  std::thread watcher_;
};

}  // namespace splinkctl

#endif
