// events_and_heartbeat: opens a handle on one SP node, prints every event the
// node raises (one thread) while it keeps the reverse heartbeat going
// (another thread), and stops both cleanly on SIGINT or SIGTERM.
//
//   events_and_heartbeat [NODE]
//
// Exit status: 0 after a clean stop on a signal, 1 when a library call
// failed or a worker ended on its own, 2 for a usage error.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "splink.h"

namespace {

constexpr int kBufferKB = 1;  // events are at most 256 bytes
constexpr int kHeaderSize = 6;
// Sent by a worker that ended on its own, to wake the main thread's sigwait.
constexpr int kWorkerEnded = SIGUSR2;
// Pause between withdrawal attempts while a worker is still on its way into
// its blocking call.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// How long a successful withdrawal is given to end the blocked call.
constexpr auto kPatience = std::chrono::seconds(10);
// Withdrawals fail for good only if the relay service is gone; a failing
// call itself may block 45 s or more.
constexpr auto kWithdrawBudget = std::chrono::minutes(3);

// What the main thread and the workers share. Static, so that a worker left
// blocked after a failed withdrawal still refers to live objects.
struct Shared {
  int handle = 0;
  pthread_t main_thread{};
  std::atomic<bool> stopping{false};
  std::atomic<bool> events_ended{false};
  std::atomic<bool> heartbeat_ended{false};
  std::atomic<bool> worker_failed{false};
};
Shared shared;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void complain(const std::string& call, int rc) {
  std::fprintf(stderr, "events_and_heartbeat: %s: %s\n", call.c_str(), SplinkReturnCodeName(rc));
}

std::string hex(const unsigned char* bytes, int count) {
  std::string text;
  char pair[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, " %02x", bytes[i]);
    text += pair;
  }
  return text;
}

int event_length(const std::vector<unsigned char>& buffer) {
  int length = kHeaderSize + buffer[1] + (buffer[2] | buffer[3] << 8);
  return length < SPLINK_RING_SLOT_SIZE ? length : SPLINK_RING_SLOT_SIZE;
}

// A worker that ended before it was asked to, or on a failure, makes the
// exit status 1; one that ended on its own wakes the main thread.
void worker_ended(const char* worker, std::atomic<bool>& ended, bool clean) {
  bool asked = shared.stopping;
  if (!asked) std::fprintf(stderr, "events_and_heartbeat: %s ended before a stop\n", worker);
  if (!asked || !clean) shared.worker_failed = true;
  ended = true;
  if (!asked) pthread_kill(shared.main_thread, kWorkerEnded);
}

// Delivers one event per call; the registration and the read position stay
// in the shared region between calls (and after a close: a handle number
// taken over from an owner that closed while registered may first deliver
// events that owner left unread).
void event_loop() {
  std::vector<unsigned char> buffer(kBufferKB * 1024);
  bool first_call = true;
  int rc = RC_SUCCESS;
  // The stop flag is read before every call: a signal that came before this
  // thread registered must not be followed by a wait nobody will end.
  while (!shared.stopping) {
    rc = RegisterForEvents(shared.handle, buffer.data(), 0, nullptr);
    bool was_first = first_call;
    first_call = false;
    if (rc == RC_SUCCESS) {
      say("event:" + hex(buffer.data(), event_length(buffer)));
    } else if (rc == RC_INVALID_BUFFER) {
      say("event dropped: too long for the buffer");  // the library took it; wait on
    } else if (rc == RC_DEREGISTERED && was_first && !shared.stopping) {
      // Registrations outlive a handle: an earlier owner of this handle
      // number withdrew its registration and closed before the withdrawal
      // was reported. The first call reports it at once and leaves the
      // handle registered anew, so the next call waits as it should.
      say("a withdrawal left by an earlier owner of this handle: registering again");
    } else {
      break;
    }
  }
  // RC_DEREGISTERED before a stop: another thread or process withdrew the
  // registration. RC_SYSTEM_ERROR or RC_TIMEOUT: check the relay service.
  bool clean = rc == RC_DEREGISTERED || rc == RC_SUCCESS;
  if (!clean) complain("RegisterForEvents", rc);
  say(std::string("events: stopped (") + SplinkReturnCodeName(rc) + ")");
  worker_ended("events", shared.events_ended, clean);
}

void heartbeat_loop() {
  int rc = RC_SUCCESS;
  for (int attempt = 1; attempt <= 2 && !shared.stopping; ++attempt) {
    say("heartbeat: starting");
    rc = RegisterForReverseHB(shared.handle);  // returns once deregistered or failed
    if (rc != RC_HB_ALREADY_REGISTERED || attempt == 2) break;
    // The heartbeat mark also outlives a handle: an earlier owner of this
    // handle number whose heartbeat failed left it set. Clear it, start again.
    say("heartbeat: a mark left by an earlier owner of this handle: clearing it");
    int cleared = DeRegisterForReverseHB(shared.handle);
    if (cleared != RC_SUCCESS && cleared != RC_HB_NOT_REGISTERED) {
      complain("DeRegisterForReverseHB", cleared);
      break;
    }
    rc = RC_SUCCESS;  // a stop that comes now ends the worker cleanly
  }
  // RC_HB_FAILED: an exchange failed or the SP answered with a nonzero
  // Status; the mark stays set until DeRegisterForReverseHB.
  if (rc != RC_SUCCESS) complain("RegisterForReverseHB", rc);
  say(std::string("heartbeat: stopped (") + SplinkReturnCodeName(rc) + ")");
  worker_ended("heartbeat", shared.heartbeat_ended, rc == RC_SUCCESS);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWorkerEnded);
  return set;
}

// Waits for SIGINT or SIGTERM, or for a worker that ended on its own.
void wait_for_stop() {
  sigset_t set = stop_signals();
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    if (number != kWorkerEnded) {
      say(number == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
      return;
    }
    if (shared.events_ended || shared.heartbeat_ended) return;
  }
}

// One worker's way out: the call that withdraws its registration, and the
// result that call gives while the worker has not registered (yet).
struct Withdrawal {
  const char* name;
  int (*withdraw)(int handle);
  int not_there;
  const std::atomic<bool>* ended;
  std::chrono::steady_clock::time_point next_attempt{};
};

// One attempt for a worker that is still running. `not_there` means it has
// not reached its registration yet: it either sees the stop flag before its
// call or registers, and a later attempt withdraws it then. After a success
// the blocked call ends within about 3 s (events) or 5 s (heartbeat); if it
// has not, the success cleared a mark left by an earlier owner of the handle
// before the worker registered, so the withdrawal is made again.
void attempt(Withdrawal& w, std::chrono::steady_clock::time_point now) {
  if (*w.ended || now < w.next_attempt) return;
  int rc = w.withdraw(shared.handle);
  if (rc != RC_SUCCESS && rc != w.not_there) complain(w.name, rc);  // not ready, lock busy
  w.next_attempt = std::chrono::steady_clock::now() + (rc == RC_SUCCESS ? kPatience : kRetryPause);
}

// Withdraws both registrations until both workers have ended; false if they
// did not end within the budget.
bool withdraw_until_ended() {
  Withdrawal withdrawals[] = {
      {"DeRegisterForReverseHB", DeRegisterForReverseHB, RC_HB_NOT_REGISTERED,
       &shared.heartbeat_ended},
      {"DeregisterForEvents", DeregisterForEvents, RC_NOT_REGISTERED, &shared.events_ended}};
  auto give_up = std::chrono::steady_clock::now() + kWithdrawBudget;
  while (!shared.events_ended || !shared.heartbeat_ended) {
    auto now = std::chrono::steady_clock::now();
    if (now > give_up) return false;
    for (Withdrawal& w : withdrawals) attempt(w, now);
    std::this_thread::sleep_for(kRetryPause);
  }
  return true;
}

bool parse_node(int argc, char** argv, int* node) {
  if (argc > 2) return false;
  if (argc < 2) return true;
  char* end = nullptr;
  long value = std::strtol(argv[1], &end, 10);
  // Any number is passed on: the open itself refuses a node it does not know.
  if (*argv[1] == '\0' || *end != '\0' || value != static_cast<int>(value)) return false;
  *node = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int node = 0;
  if (!parse_node(argc, argv, &node)) {
    std::fprintf(stderr, "usage: events_and_heartbeat [NODE]   (NODE 0 to 15, default 0)\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the main thread's sigwait takes the signals: a library call is never
  // interrupted halfway, with the lock file or the handle left behind.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  shared.main_thread = pthread_self();

  say("opening node " + std::to_string(node));
  int rc = OpenSPDriverNode(&shared.handle, kBufferKB, node, nullptr, 0);
  if (rc != RC_SUCCESS) {
    // RC_TIMEOUT: start the relay service; RC_OPEN_FAILED: check the node.
    complain("OpenSPDriverNode", rc);
    return 1;
  }
  say("node " + std::to_string(node) + ", handle " + std::to_string(shared.handle));

  std::thread events(event_loop);
  std::thread heartbeat(heartbeat_loop);
  wait_for_stop();

  shared.stopping = true;
  if (!withdraw_until_ended()) {
    // A worker is still blocked in the library: closing would not end it.
    std::fprintf(stderr, "events_and_heartbeat: a worker did not stop; leaving\n");
    events.detach();
    heartbeat.detach();
    std::_Exit(1);
  }
  events.join();
  heartbeat.join();

  rc = CloseSPDriver(shared.handle);  // RC_CLOSE_FAILED: the service was busy; retry later
  if (rc != RC_SUCCESS) complain("CloseSPDriver", rc);
  say("closed");
  return rc == RC_SUCCESS && !shared.worker_failed ? 0 : 1;
}
