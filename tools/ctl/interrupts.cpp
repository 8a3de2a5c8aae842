/*
 * Takes SIGINT, SIGTERM and SIGUSR2 on one thread and passes stop requests on through signal_ and
 * a Wakeup. block() must come first: sigwaitinfo needs the signals blocked, and SIGUSR2 would
 * otherwise end the process by default.
 */
#include "interrupts.h"

#include <pthread.h>
#include <signal.h>

#include "output.h"

namespace splinkctl {
namespace {

// SIGUSR2 only wakes the watcher so that it can end; it is never an interrupt.
constexpr int kWatcherWake = SIGUSR2;

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWatcherWake);
  return set;
}

}  // namespace

// A waiter holds mutex_ from testing its predicate until it sleeps, so taking the lock keeps the
// wake-up out of that gap.
void Wakeup::notify() {
  { std::lock_guard lock(mutex_); }  // orders the caller's writes before the wake-up
  changed_.notify_all();
}

void Interrupts::block() {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Interrupts::ignore_service_wakeups() {
  struct sigaction current {};
  if (sigaction(SIGUSR1, nullptr, &current) != 0) return;
  bool default_action = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
  if (default_action) ::signal(SIGUSR1, SIG_IGN);
}

// watcher_ is declared last, so signal_ and quit_ are set before the thread reads them.
Interrupts::Interrupts(Wakeup& wakeup, Output& out)
    : wakeup_(wakeup), out_(out), watcher_([this] { watch(); }) {}

Interrupts::~Interrupts() {
  quit_ = true;
  // SIGUSR2 is blocked, so it stays pending if the watcher is not waiting yet.
  pthread_kill(watcher_.native_handle(), kWatcherWake);
  watcher_.join();
}

std::string Interrupts::signal_name() const {
  return signal_ == SIGINT ? "SIGINT" : signal_ == SIGTERM ? "SIGTERM" : "none";
}

void Interrupts::watch() {
  sigset_t set = watched_signals();
  while (!quit_) {
    int number = sigwaitinfo(&set, nullptr);
    if (number != SIGINT && number != SIGTERM) continue;
    int expected = 0;
    // The first signal is kept: after SIGINT, a SIGTERM leaves signal_name() at SIGINT.
    if (signal_.compare_exchange_strong(expected, number)) {
      out_.warn(signal_name() + " received: stopping once the library call in progress returns");
    } else {
      out_.warn(
          "already stopping; a library call cannot be cut short without leaving the "
          "shared lock and the handle behind (SIGQUIT, Ctrl-\\, kills at once)");
    }
    wakeup_.notify();
  }
}

bool sleep_until(std::stop_token stop, SteadyClock::time_point until) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // Returns the predicate, so a stop requested before the call gives true at once.
  return stopped.wait_until(lock, stop, until, [&stop] { return stop.stop_requested(); });
}

}  // namespace splinkctl
