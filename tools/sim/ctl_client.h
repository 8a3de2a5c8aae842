// The client side of the simulator's control channel: `sprelay-sim ctl`, and
// (as the library sprelay_control) the tests and benchmarks that steer a
// simulator they started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sprelay {

struct ControlReply {
  bool reached = false;  // the simulator was connected and answered
  bool ok = false;       // it answered "ok"
  std::string text;      // the answer without its "ok"/"error" word, or why it was not reached
};

// Sends one command line to the simulator whose control directory is `dir`
// (empty: the default) and reads its one-line answer, waiting at most
// `timeout` for it.
ControlReply send_control(const std::string& dir, const std::string& line,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// `sprelay-sim ctl`. Exit status (common/exit_codes.h): 0 when the simulator
// answered "ok", 1 for "error" or a line too long to send, 5 when it could
// not be reached.
int run_ctl(const std::string& control_dir, const std::vector<std::string>& words);

}  // namespace sprelay
