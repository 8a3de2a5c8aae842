// The simulator's process: start-up, the main loop and shutdown.
#pragma once

#include <string>
#include <vector>

namespace sprelay {

struct DaemonOptions {
  int nodes = 2;
  std::string control_dir;  // empty: default_control_dir()
  std::string responses_file;
  std::string pid_file;
  bool keep_segment = false;
  // Control commands run once the segment is up, before the ready line.
  std::vector<std::string> startup_commands;
};

// Runs until SIGTERM, SIGINT or `quit`; returns the process exit status.
int run_daemon(const DaemonOptions& options);

}  // namespace sprelay
