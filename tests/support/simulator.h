// What every test and benchmark that runs the real simulator shares: the
// simulator as a child process with its control channel, a look into the
// segment it serves, forked clients, and polling. Everything here runs only
// inside the namespaces of tests/integration/in_private_namespace.sh
// (private_namespace.h): the segment under key 0x44B4 and /var/lock/subsys
// are the run's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "private_namespace.h"
#include "protocol/relay_side.h"
#include "splink.h"

namespace splink::support {

struct ControlReply {
  bool ok = false;
  std::string text;  // the answer without its "ok"/"error" word, or why there was none
};

// sprelay-sim as a child process, with a control directory of its own.
class SimProcess {
 public:
  // Starts the simulator with `args` (a private control directory is added)
  // and waits up to 10 s for its ready line; ready() tells whether it came.
  // Outside a private namespace it starts nothing.
  explicit SimProcess(const std::vector<std::string>& args = {},
                      const std::string& binary = SPRELAY_SIM_PATH);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& ready_line() const { return ready_line_; }
  pid_t pid() const { return pid_; }
  const std::string& control_dir() const { return control_dir_; }

  // Sends one control command and returns the answer (waiting up to 5 s).
  ControlReply command(const std::string& line) const;
  // Stats as JSON; an empty object when the simulator does not answer.
  nlohmann::json stats() const;
  // Sum of one per-node counter of the stats ("requests", "heartbeats", ...).
  long long total(const std::string& counter) const;

  // SIGTERM, then the exit status (-1 if it did not exit normally, or was
  // still running after 5 s and was killed).
  int stop();
  // SIGKILL, as a crash would: the segment and its words stay as they are.
  void kill_hard();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string ready_line_;
  std::string control_dir_;
};

// Runs the simulator binary with `args` to its end; its exit status, with
// what it printed on standard output in `output`.
int run_simulator_binary(const std::vector<std::string>& args, std::string& output,
                         const std::string& binary = SPRELAY_SIM_PATH);

// The segment, attached by the test itself to look at (and, where a test
// plays another writer, change) the words the library and the simulator leave.
class SegmentView {
 public:
  SegmentView();
  ~SegmentView();
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  bool attached() const { return region_ != nullptr; }
  SharedRegion& region() const { return *region_; }
  CallerRecord& record(int handle) const { return sptools::record_of(*region_, handle); }
  int32_t free_word(int handle) const { return load(region_->Slots[handle].Free); }

  static int32_t load(const int32_t& word) { return sptools::load(word); }
  static void store(int32_t& word, int32_t value) { sptools::store(word, value); }

 private:
  SharedRegion* region_ = nullptr;
};

bool lock_file_present();
// What an operator does once no process holds the lock any more.
bool remove_lock_file();

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Runs `body` in a forked child process that exits with its result, so a
// second process can use the library on its own.
pid_t run_in_child(const std::function<int()>& body);
// The child's exit status, or -1 when it ended abnormally.
int wait_for_child(pid_t child);

// The client processes of one test, each run by run_in_child. A child must
// not use GoogleTest assertions, which would not reach the parent. Children
// still running at the end are killed.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  pid_t spawn(const std::function<int()>& body);
  // The child's exit status; -1 when a signal ended it, -2 when it was still
  // running after `limit` (it is killed then).
  int wait(pid_t child, std::chrono::milliseconds limit);
  // Waits for every child; the number that did not exit with status 0.
  int wait_all(std::chrono::milliseconds limit);
  // SIGKILL and reap.
  void kill_hard(pid_t child);
  bool running(pid_t child) const;

 private:
  std::vector<pid_t> running_;
};

}  // namespace splink::support
