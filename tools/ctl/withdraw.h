// Ending a worker thread that is blocked in a library wait (event wait or
// heartbeat loop) from the main thread, through the matching deregistration.
#ifndef SPLINKCTL_WITHDRAW_H
#define SPLINKCTL_WITHDRAW_H

#include <functional>
#include <string>

#include "context.h"

namespace splinkctl {

struct Withdrawal {
  int rc = -1;  // code of the last deregistration call
  bool worker_ended = false;
};

// Calls `deregister` until it returns RC_SUCCESS, a second apart, at most
// five times and for at most about 100 s: a call can find nothing registered
// yet while the worker is still on its way into the wait, or fail while the
// relay service is busy or not ready.
// After a success it waits for `worker_finished` without limit, because the
// library guarantees that the wait returns; a note every 10 s says so.
Withdrawal withdraw(Context& ctx, const std::string& call_name,
                    const std::function<int()>& deregister,
                    const std::function<bool()>& worker_finished);

}  // namespace splinkctl

#endif
