// The harness's stand-in for the relay service and for other processes,
// built on the fake platform's public API: it writes the region, answers
// SIGUSR1, posts events and reset events, holds the lock file for another
// process, and ends an operation's waits once its pause budget is spent.
// Every write goes through the region audit, so it is never taken for a
// write of the library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "region_audit.h"
#include "script.h"

namespace splink::fuzz {

// How the relay answers a request: the reply length it reports (the echoed
// request's, or any value), the status it stores, and the reply's Status byte.
struct Completion {
  bool echo = true;
  bool set_reply_status = false;
  int32_t frame_length = 0;
  uint8_t reply_status = 0;
};

struct RelayCommand {
  uint8_t action = kWriteWord;  // RelayAction, or kReleaseForeignLock
  int32_t a = 0, b = 0, c = 0, d = 0;
  Completion completion;
  std::vector<uint8_t> bytes;
};

struct Answer {
  uint8_t mode = kAnswerAtOnce;
  int delay = 1;                      // pauses, for kAnswerLater
  std::array<int32_t, 4> statuses{};  // taken in turn, the last one repeating
  size_t status_count = 1;
  Completion completion;
};

RelayCommand read_relay_command(ScriptReader& script);
Answer read_answer(ScriptReader& script);

class Relay {
 public:
  explicit Relay(RegionAudit& audit) : audit_(audit) {}

  // Forgets the commands, the answer and the foreign lock; frees what the
  // commands held.
  void reset();
  // Applies `command` now (delay 0) or at the delay-th pause from now.
  void schedule(const RelayCommand& command, int delay);
  void set_answer(const Answer& answer) { answer_ = answer, next_status_ = 0; }
  void on_signal();
  // Counts a pause; applies the commands that are due, or drops them.
  void on_pause(bool apply_due);

  // Ends the waits of the running operation: raises IoComplete, cancels its
  // event wait, stops its heartbeat, releases a foreign lock.
  void stop_waits(const OpContext& op);
  // Makes readiness waits give up (SpCount 0) until restore_readiness().
  void drive_readiness_off();
  void restore_readiness();

  bool foreign_lock() const { return foreign_lock_; }

 private:
  static constexpr uint8_t kReleaseForeignLock = kRelayCount;

  template <class Write>
  void write(Write&& write_region);
  void apply(const RelayCommand& command);
  void take_foreign_lock(int pauses);
  void release_foreign_lock();

  RegionAudit& audit_;
  Answer answer_;
  size_t next_status_ = 0;
  int64_t pauses_ = 0;
  std::vector<std::pair<int64_t, RelayCommand>> pending_;
  bool foreign_lock_ = false;
  bool readiness_off_ = false;
  int32_t saved_sp_count_ = 0;
};

}  // namespace splink::fuzz
