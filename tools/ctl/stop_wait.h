// Waiting for a worker whose blocking library call was asked to stop.
#ifndef SPLINKCTL_STOP_WAIT_H
#define SPLINKCTL_STOP_WAIT_H

#include <functional>
#include <string>

#include "context.h"

namespace splinkctl {

// Waits until `finished` holds, telling every 10 s that it still waits. The
// C++ layer withdraws the call again until it returns, and each withdrawal
// may itself wait about 90 s for a relay service that is not ready; after
// 100 s without an end the call counts as one that cannot be ended (false).
bool wait_for_worker(Context& ctx, const std::string& what, const std::function<bool()>& finished);

}  // namespace splinkctl

#endif
