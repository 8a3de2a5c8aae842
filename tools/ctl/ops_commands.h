// The field-operations subcommands: `status` (a read-only look at the region
// and the lock file) and `recover` (clearing a stale lock and dead owners'
// handles). main.cpp registers and dispatches them through the two functions
// at the end.
#ifndef SPLINKCTL_OPS_COMMANDS_H
#define SPLINKCTL_OPS_COMMANDS_H

#include <CLI/CLI.hpp>
#include <optional>

#include "common/service_timeouts.h"
#include "context.h"
#include "exit_codes.h"
#include "probe.h"

namespace splinkctl {

// status answers an operator at a prompt: its looks at /proc get less time
// than recover's, which runs unattended.
inline constexpr double kStatusLookSeconds = sptools::service::kRecoverWalkSeconds / 2.0;

// Tries at the lock for releasing dead owners' handles, the library's pause
// apart: a short exchange ends within them; a long one leaves the handles
// for the next run instead of holding this run up for the library's lock wait.
using sptools::service::kRecoverLockTries;

int run_status(Context& ctx);

struct RecoverOptions {
  bool stale_lock = false;  // neither flag given: both
  bool dead_handles = false;
  bool dry_run = false;  // say what would be done, change nothing
  double min_age_s = probe::kStaleAfterSeconds;
};
int run_recover(Context& ctx, const RecoverOptions& options);

struct OpsCommands {
  CLI::App* status = nullptr;
  CLI::App* recover = nullptr;
  RecoverOptions recover_options;
};
void add_ops_commands(CLI::App& app, OpsCommands& ops);
// The exit code of the subcommand chosen, or nullopt when it is none of these.
std::optional<int> run_ops_command(Context& ctx, const OpsCommands& ops);

}  // namespace splinkctl

#endif
