// `sprelay-sim ctl`: sends one control command to a running simulator and
// prints its answer.
#pragma once

#include <string>
#include <vector>

namespace sprelay {

// Exit status (common/exit_codes.h): 0 when the simulator answered "ok", 1
// for "error" or a line too long to send, 5 when it could not be reached.
int run_ctl(const std::string& control_dir, const std::vector<std::string>& words);

}  // namespace sprelay
