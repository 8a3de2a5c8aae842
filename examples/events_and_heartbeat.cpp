// events_and_heartbeat: opens a handle on one SP node, prints every event the
// node raises (one thread) while it keeps the reverse heartbeat going
// (another thread), and stops both cleanly on SIGINT or SIGTERM. Built on
// the C++ layer, splink.hpp: the Node closes its handle, and a stop request
// ends each worker's blocking call.
//
//   events_and_heartbeat [NODE]
//
// Exit status, as splinkctl's: 0 after a clean stop on a signal, 1 for a
// usage error, 2 when a library call failed or a worker ended on its own.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <splink.hpp>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Sent by a worker that ended on its own, to wake the main thread's sigwait.
constexpr int kWorkerEnded = SIGUSR2;

// splinkctl's exit statuses for the same cases.
constexpr int kExitUsage = 1;
constexpr int kExitLibraryError = 2;

pthread_t main_thread;
std::atomic<bool> worker_failed{false};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void complain(const std::string& call, const std::error_code& error) {
  std::fprintf(stderr, "events_and_heartbeat: %s: %s (%s)\n", call.c_str(),
               SplinkReturnCodeName(error.value()), error.message().c_str());
}

// The name of a worker's last code, as the library's header names it.
const char* code_name(const std::error_code& error) { return SplinkReturnCodeName(error.value()); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char pair[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, " %02x", byte);
    text += pair;
  }
  return text;
}

// A worker that ended before it was asked to, or on a failure, makes the
// exit status kExitLibraryError; one that ended on its own wakes the main thread.
void worker_ended(const char* worker, std::stop_token stop, bool clean) {
  bool asked = stop.stop_requested();
  if (!asked) std::fprintf(stderr, "events_and_heartbeat: %s ended before a stop\n", worker);
  if (!asked || !clean) worker_failed = true;
  if (!asked) pthread_kill(main_thread, kWorkerEnded);
}

// Delivers one event per call until stopped. The registration and the read
// position stay in the shared region between calls (and after a close: a
// handle number taken over from an owner that closed while registered may
// first deliver events that owner left unread).
void event_loop(std::stop_token stop, splink::Node& node) {
  bool first_call = true;
  std::error_code end;
  for (;;) {
    auto event = node.next_event(stop);  // a stop request withdraws the wait
    bool was_first = std::exchange(first_call, false);
    if (event) {
      say("event:" + hex(event->bytes()));
      continue;
    }
    end = event.error();
    if (end == splink::errc::invalid_buffer) {
      say("event dropped: too long for the buffer");  // the library took it; wait on
    } else if (end == splink::errc::deregistered && was_first && !stop.stop_requested()) {
      // Registrations outlive a handle: an earlier owner of this handle
      // number withdrew its registration and closed before the withdrawal
      // was reported. The first call reports it at once and leaves the
      // handle registered anew, so the next call waits as it should.
      say("a withdrawal left by an earlier owner of this handle: registering again");
    } else {
      break;
    }
  }
  // errc::deregistered before a stop: another thread or process withdrew the
  // registration. errc::system_error or errc::timeout: check the relay service.
  bool clean = end == splink::errc::deregistered;
  if (!clean) complain("next_event", end);
  say(std::string("events: stopped (") + code_name(end) + ")");
  worker_ended("events", stop, clean);
}

void heartbeat_loop(std::stop_token stop, splink::Node& node) {
  say("heartbeat: starting");
  // Returns once stopped or failed. A heartbeat mark left by an earlier
  // owner of this handle number (whose heartbeat failed) is cleared by the
  // layer, which then starts again.
  splink::Result<void> result = node.heartbeat(stop);
  // errc::hb_failed: an exchange failed or the SP answered with a nonzero
  // Status (the layer has cleared the mark the failure left).
  if (!result) complain("heartbeat", result.error());
  say(std::string("heartbeat: stopped (") + code_name(result.error()) + ")");
  worker_ended("heartbeat", stop, bool(result));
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
    if (number == kWorkerEnded) return;
    say(number == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
    return;
  }
}

// The open waits up to 45 s for the relay service to report itself ready,
// silently: said first when the node count, which never waits, finds no SP
// node (no relay service, or one that has not filled the segment).
void say_if_the_open_waits() {
  auto nodes = splink::node_count();
  if (nodes && *nodes == 0)
    std::fprintf(stderr,
                 "events_and_heartbeat: no relay service ready (no SP node): waiting up to 45 s\n");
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
  int node_number = 0;
  if (!parse_node(argc, argv, &node_number)) {
    std::fprintf(stderr, "usage: events_and_heartbeat [NODE]   (NODE 0 to 15, default 0)\n");
    return kExitUsage;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the main thread's sigwait takes the signals: a library call is never
  // interrupted halfway, with the lock file or the handle left behind.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  main_thread = pthread_self();
  // SIGUSR1 is how a library call wakes the relay service. The segment is
  // world-writable, so a local process can name this program as the service:
  // taken by the layer's handler, which does nothing, that signal cannot end
  // it (perhaps while it holds the lock file).
  splink::ignore_service_wakeups();

  say("opening node " + std::to_string(node_number));
  say_if_the_open_waits();
  auto node = splink::Node::open(node_number, 1);  // events are at most 256 bytes
  if (!node) {
    // errc::timeout: start the relay service; errc::open_failed: check the node.
    complain("Node::open", node.error());
    return kExitLibraryError;
  }
  say("node " + std::to_string(node_number) + ", handle " + std::to_string(node->handle()));
  {
    std::jthread events(event_loop, std::ref(*node));
    std::jthread heartbeat(heartbeat_loop, std::ref(*node));
    wait_for_stop();
    // Each stop request withdraws its worker's call (again, while the call
    // has not armed yet); the jthreads join once the calls have returned.
    events.request_stop();
    heartbeat.request_stop();
  }
  auto closed = node->close();  // errc::close_failed: the service was busy; retry later
  if (!closed) complain("Node::close", closed.error());
  say("closed");
  return closed && !worker_failed ? 0 : kExitLibraryError;
}
