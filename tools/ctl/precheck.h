// The pre-check before a library call that may wait: a read-only look at the
// segment (attached without creating it), the process its ServicePid names,
// the node's State and the lock file, taken without the lock. Nothing is
// created or written, so it is safe exactly when something is wrong.
#ifndef SPLINKCTL_PRECHECK_H
#define SPLINKCTL_PRECHECK_H

#include <cstdint>
#include <optional>

#include "wait_model.h"

namespace splinkctl {

// What the segment and the lock file show now; `node` may be any number
// (a node outside 0 to 15 gets no State). Looks at no process but the one
// ServicePid names: the lock's holders stay unknown (nullopt).
Findings look_before_call(int node);

// Words read after a call, for explaining its outcome; nullopt fields when
// the segment cannot be read.
struct AfterCall {
  std::optional<std::int32_t> reset_in_progress;
  std::optional<std::int32_t> exchange_status;  // of `handle`, when it is 1 to 255
};
AfterCall look_after_call(int handle);

}  // namespace splinkctl

#endif
