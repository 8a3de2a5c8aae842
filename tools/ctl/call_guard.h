// Around each library call that may wait: the pre-check (what is wrong and
// how long the call will wait, said before it starts), --wait-limit, and
// progress lines while the call runs.
#ifndef SPLINKCTL_CALL_GUARD_H
#define SPLINKCTL_CALL_GUARD_H

#include <memory>
#include <optional>

#include "common/exit_codes.h"
#include "context.h"
#include "progress.h"
#include "wait_model.h"

namespace splinkctl {

class CallGuard {
 public:
  // Looks at the segment and the lock file for a `call` on `node` and
  // reports the likely causes and the wait it foresees (notices, left out by
  // -q).
  CallGuard(Context& ctx, Call call, int node);

  // kExitWaitLimit (after saying why) when --wait-limit refuses the call.
  std::optional<sptools::ExitStatus> refusal() const;
  // The handle an exchange runs on, so that progress lines can tell a
  // retried failure from a missing reply.
  void set_handle(int handle) { handle_ = handle; }
  // Starts the progress lines; they stop with stop_progress() or when the
  // guard goes.
  void start_progress();
  void stop_progress() { progress_.reset(); }

  const Findings& findings() const { return findings_; }
  const Prediction& prediction() const { return prediction_; }

 private:
  Context& ctx_;
  Call call_;
  Findings findings_;
  Prediction prediction_;
  int handle_ = 0;
  std::unique_ptr<ProgressReporter> progress_;
};

}  // namespace splinkctl

#endif
