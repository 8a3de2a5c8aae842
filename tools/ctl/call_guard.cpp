/*
 * Predicts how long a library call will wait and acts on it in three steps: the constructor looks
 * and reports, refusal() compares the prediction with the limit, and start_progress() reports
 * while the call runs.
 */
#include "call_guard.h"

#include "diagnosis.h"
#include "precheck.h"

namespace splinkctl {

// prediction_ is computed from findings_, so findings_ must stay declared first.
CallGuard::CallGuard(Context& ctx, Call call, int node)
    : ctx_(ctx),
      call_(call),
      findings_(look_before_call(node)),
      prediction_(predict(call, findings_)) {
  // The causes also when the call will fail at once without waiting: the
  // return code alone would not say why.
  for (const std::string& cause : prediction_.causes) ctx_.out.notice(cause);
  if (prediction_.will_wait()) ctx_.out.notice(prediction_text(call_, prediction_));
}

std::optional<sptools::ExitStatus> CallGuard::refusal() const {
  // Going on from here relies on a limit being set, since wait_limit is dereferenced below.
  if (!exceeds_wait_limit(prediction_, ctx_.wait_limit)) return std::nullopt;
  ctx_.out.error("not started: " + std::string(call_name(call_)) + " would wait up to " +
                     seconds_text(prediction_.most_seconds()) + ", longer than --wait-limit " +
                     seconds_text(*ctx_.wait_limit),
                 {{"error", "wait_limit"},
                  {"call", call_name(call_)},
                  {"wait_s", prediction_.most_seconds()},
                  {"wait_limit_s", *ctx_.wait_limit}});
  return sptools::kExitWaitLimit;
}

void CallGuard::start_progress() {
  if (ctx_.out.quiet()) return;
  Output& out = ctx_.out;
  int node = findings_.node;
  // Copied now, so set_handle() must come before start_progress() to have an effect.
  int handle = handle_;
  progress_ = std::make_unique<ProgressReporter>(
      call_, prediction_, [&out](const std::string& line) { out.notice(line); },
      [node, handle] {
        // Looks afresh each time; a service problem takes precedence over the note on the attempt.
        std::string problem = service_problem(look_before_call(node));
        if (!problem.empty() || handle == 0) return problem;
        return attempt_note(look_after_call(handle).exchange_status);
      });
}

}  // namespace splinkctl
