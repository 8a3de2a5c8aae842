// Command-line definitions of `status` and `recover`.
#include <cmath>

#include "ops_commands.h"

namespace splinkctl {
namespace {

// Also refuses nan, which a plain range check lets through.
CLI::Validator seconds_at_least_zero() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        try {
          std::size_t used = 0;
          value = std::stod(text, &used);
          if (used != text.size()) return "not a number of seconds: " + text;
        } catch (const std::exception&) {
          return "not a number of seconds: " + text;
        }
        if (!std::isfinite(value) || value < 0 || value > 1e9) {
          return "seconds must be 0 to 1e9: " + text;
        }
        return {};
      },
      "", "seconds");
}

}  // namespace

void add_ops_commands(CLI::App& app, OpsCommands& ops) {
  ops.status = app.add_subcommand(
      "status",
      "Show what the shared region and the lock file say, problems first, each with the "
      "command that fixes it. Read-only: takes no lock, writes and creates nothing");
  ops.recover = app.add_subcommand(
      "recover",
      "Remove a stale lock file and release handles whose owner no longer exists (both when "
      "neither --stale-lock nor --dead-handles is given)");
  RecoverOptions& o = ops.recover_options;
  ops.recover->add_flag("--stale-lock", o.stale_lock,
                        "Remove the lock file if it is present, held open by no process, older "
                        "than --min-age and still the same file a second later");
  ops.recover->add_flag("--dead-handles", o.dead_handles,
                        "Under the lock, release every taken handle whose owner pid no longer "
                        "exists in this pid namespace, and clear its event and heartbeat words");
  ops.recover->add_flag("--dry-run", o.dry_run,
                        "Say what would be done; change nothing and take no lock");
  ops.recover
      ->add_option("--min-age", o.min_age_s,
                   "Seconds a lock file held by no process must exist before it counts as "
                   "stale (0 or more)")
      ->capture_default_str()
      ->type_name("S")
      ->check(seconds_at_least_zero());
}

std::optional<int> run_ops_command(Context& ctx, const OpsCommands& ops) {
  if (ops.status != nullptr && *ops.status) return run_status(ctx);
  if (ops.recover != nullptr && *ops.recover) return run_recover(ctx, ops.recover_options);
  return std::nullopt;
}

}  // namespace splinkctl
