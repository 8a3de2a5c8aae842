// The service side of the command exchange: on SIGUSR1, check the frame in
// the exchange area, let the node's SP model answer, apply the node's faults,
// and publish the reply, its length and the status, IoComplete last.
#pragma once

#include "sim_state.h"

namespace sprelay {

void handle_request(SimState& sim);

}  // namespace sprelay
