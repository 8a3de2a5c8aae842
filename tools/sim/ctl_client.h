// `sprelay-sim ctl`: sends one control command to a running simulator and
// prints its answer.
#pragma once

#include <string>
#include <vector>

namespace sprelay {

// Exit status: 0 when the simulator answered "ok", 1 for "error", 2 when it
// could not be reached.
int run_ctl(const std::string& control_dir, const std::vector<std::string>& words);

}  // namespace sprelay
