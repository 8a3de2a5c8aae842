// The simulator's process: start-up, the main loop and shutdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sprelay {

// A relay service clears ResetInProgress once it has reset the SP; by default
// the simulator does the same this long after a client declared the reset.
inline constexpr int kDefaultResetAutoclearMs = 1000;

struct DaemonOptions {
  int nodes = 2;
  std::string control_dir;  // empty: default_control_dir()
  std::string responses_file;
  std::string pid_file;
  bool keep_segment = false;
  // Start even while ServicePid names a live process (another relay service).
  bool takeover = false;
  // Clear a reset a client declared this long after noticing it; none: never.
  std::optional<int> reset_autoclear_ms = kDefaultResetAutoclearMs;
  // Control commands run once the segment is up, before the ready line.
  std::vector<std::string> startup_commands;
};

// Runs until SIGTERM, SIGINT or `quit`; returns the process exit status.
int run_daemon(const DaemonOptions& options);

}  // namespace sprelay
