// What the stress tests share: the simulator as a child process with its
// control channel, a look into the segment it serves, forked client
// processes, memory shared with them, and requests and events whose every
// byte a test can check.
//
// The simulator, the segment view, child processes and polling are the
// shared harness's (tests/support). Every program here runs inside the private namespaces
// that tests/integration/in_private_namespace.sh sets up, so the segment
// under key 0x44B4 and /var/lock/subsys are the test's own.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "simulator.h"
#include "splink.h"

namespace splink::stress {

using support::Children;
using support::eventually;
using support::in_private_namespace;
using support::lock_file_present;
using support::remove_lock_file;
using support::SegmentView;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

double seconds_since(Clock::time_point start);

// Ends the test with all its processes (children and simulator alike) when
// it is still running after `limit`, so that a library that hangs cannot
// hang the suite. It makes the test process a process group of its own, so
// it must exist before the first child is forked. It is an alarm, not a
// thread: ThreadSanitizer lets no child of a threaded process start threads.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

inline constexpr std::chrono::seconds kTestLimit(75);

// ---------------------------------------------------------------------------

using ControlAnswer = support::ControlReply;

// sprelay-sim with `nodes` nodes, as a child process with a control
// directory of its own (tests/support); the watchdog knows that directory.
class Simulator : public support::SimProcess {
 public:
  explicit Simulator(int nodes, const std::vector<std::string>& extra_args = {});
};

// ---------------------------------------------------------------------------

// Memory shared with forked children: T lives in an anonymous shared mapping
// made before the fork. T's members must be plain or lock-free atomics.
template <typename T>
class Shared {
 public:
  Shared() {
    void* memory =
        mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    value_ = new (memory) T();
  }
  ~Shared() {
    value_->~T();
    munmap(value_, sizeof(T));
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

// Failures that children (or threads) note for the parent to report: a
// count, and the text of the first few.
struct FailureNotes {
  static constexpr int kKept = 8;
  std::atomic<int> count;
  char text[kKept][160];

  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The kept texts, one per line.
  std::string summary() const;
};

// ---------------------------------------------------------------------------

// Requests that the simulator echoes with Status 0. Each carries a tag and
// random bytes, so no two are alike, and a nonzero Status, so an echo that
// never reached the caller's buffer is told from one that did.
struct RequestShape {
  int max_command = 16;
  int max_data = 1500;
};
Bytes make_request(std::mt19937& random, uint32_t tag, const RequestShape& shape = {});

// What the simulator answers to a request it echoes.
Bytes echo_of(const Bytes& request);

// A request answered from a reply canned for its node: long, and different
// from the request in every byte past the header, so that a reply copied
// short, shifted or from another node's exchange is told apart (an echo
// copied short would look right, its missing tail being the request's own).
Bytes canned_request(int node, std::mt19937& random);
Bytes canned_reply(int node, size_t length);
// The control command that installs canned_reply(node, length); the control
// channel takes lines of up to 4096 characters, so `length` is at most 2000.
std::string canned_command(int node, size_t length);

struct ExchangeResult {
  int rc = -1;
  size_t wrong_bytes = 0;  // bytes that differ from what was expected
};
// One SystemDataIO of `request` on `handle` in a buffer of bufferKB KB that
// is filled with a marker around the request. The buffer must then hold
// `reply`, and the marker beyond it.
ExchangeResult exchange_expecting(int handle, int bufferKB, const Bytes& request,
                                  const Bytes& reply);
inline ExchangeResult exchange_echo(int handle, int bufferKB, const Bytes& request) {
  return exchange_expecting(handle, bufferKB, request, echo_of(request));
}

// Ring events numbered per node. Every fourth is a "noise" event whose
// command byte the readers filter out.
inline constexpr char kNoiseFilter[] = "\x09";
constexpr bool is_noise(int seq) { return seq % 4 == 3; }
Bytes make_event(int node, int seq);
// The control command that posts it.
std::string event_command(int node, const Bytes& event);
// The sequence number an event carries, or -1 when it is not one of ours.
int event_seq(const unsigned char* event);
// The first sequence number after `seq` that a reader receives; a filtering
// reader never receives the noise events.
int next_delivered_seq(int seq, bool filtering);

}  // namespace splink::stress
