// Waiting for a worker whose blocking library call was asked to stop, and
// leaving when there is nothing left to stop.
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

// How a process whose relay service is lost gave the lock file back.
struct LockRelease {
  bool held_at_end = false;  // it still had the lock file open when it left
  double waited_s = 0;
};

// A worker may be inside a library call that holds the lock file (an
// exchange polling for an answer that a dead relay service never gives).
// Waits until this process has no descriptor open on it, at most as long as
// the library holds the lock in one call (the reply poll). With
// `prompt` (a stop on a signal while the relay service is gone) it does not
// wait, and neither once a signal comes during the wait. `while_waiting`
// runs at each look while it waits (a service's keep-alive).
LockRelease release_lock_before_leaving(Context& ctx, bool prompt,
                                        const std::function<void()>& while_waiting = {});

// The end of a process whose worker is still inside the library: flushes
// the output and exits without unwinding under the worker (no destructor
// closes the handle into a segment that is not ours any more).
[[noreturn]] void leave_now(int exit_code);

}  // namespace splinkctl

#endif
