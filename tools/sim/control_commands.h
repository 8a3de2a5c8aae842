// The control protocol: one command per line, answered by one line, "ok" or
// "ok <text>" on success and "error <text>" otherwise. The same commands set
// up faults from the command line at start-up.
#pragma once

#include <string>
#include <string_view>

#include "sim_state.h"

namespace sprelay {

struct ControlAnswer {
  bool ok = true;
  std::string text;

  // The line sent back on the socket, newline included.
  std::string line() const;
};

ControlAnswer run_command(SimState& sim, std::string_view line);

// The list of commands, as `help` shows it.
std::string command_summary();

}  // namespace sprelay
