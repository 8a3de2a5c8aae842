// The simulator as a child process of a test, its control channel, and a
// read-only look into the shared segment it serves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/relay_side.h"
#include "splink.h"

namespace splink::integration {

struct ControlReply {
  bool ok = false;
  std::string text;  // the answer without its "ok"/"error" word
};

class SimProcess {
 public:
  // Starts the simulator with `args` (a private control directory is added)
  // and waits for its ready line; ready() tells whether it came.
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& ready_line() const { return ready_line_; }
  pid_t pid() const { return pid_; }
  const std::string& control_dir() const { return control_dir_; }

  // Sends one control command and returns the answer.
  ControlReply command(const std::string& line) const;
  // As command(), failing the test unless the answer is "ok".
  std::string ctl(const std::string& line) const;
  nlohmann::json stats() const;

  // SIGTERM, then the exit status (-1 if it did not exit normally).
  int stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string ready_line_;
  std::string control_dir_;
};

// Runs the simulator binary with `args` to its end; its exit status, with
// what it printed on standard output in `output`.
int run_simulator_binary(const std::vector<std::string>& args, std::string& output);

// Runs `body` in a forked child process that exits with its result, so a
// second process can use the library on its own.
pid_t run_in_child(const std::function<int()>& body);
// The child's exit status, or -1 when it ended abnormally.
int wait_for_child(pid_t child);

// The segment as the simulator keeps it, attached for reading and writing
// words the way a test needs to look at them.
class SegmentView {
 public:
  SegmentView();
  ~SegmentView();
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  bool attached() const { return region_ != nullptr; }
  SharedRegion& region() { return *region_; }
  CallerRecord& record(int handle) { return region_->Records[handle - 1]; }
  int32_t load(const int32_t& word) const { return sptools::load(word); }
  void store(int32_t& word, int32_t value) { sptools::store(word, value); }

 private:
  SharedRegion* region_ = nullptr;
};

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// True inside the namespace that in_private_namespace.sh sets up.
bool in_private_namespace();

}  // namespace splink::integration
