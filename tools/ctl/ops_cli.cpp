// Command-line definitions of `status` and `recover`.
#include <cmath>
#include <memory>
#include <string>

#include "ops_commands.h"

namespace splinkctl {
namespace {

// Also refuses nan, which a plain range check lets through.
CLI::Validator seconds_at_least_zero() {
  // CLI11 takes an empty string as acceptance and shows a non-empty one as the error. The check
  // sees the raw text, before it is converted to the option's double.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        try {
          std::size_t used = 0;
          value = std::stod(text, &used);
          // stod stops at the first character it cannot use: for "5s" it yields 5 with used at 1
          // of 2 characters, so the text is refused instead of being read as 5.
          if (used != text.size()) return "not a number of seconds: " + text;
        } catch (const std::exception&) {
          // Text with no number, such as "abc", and one beyond a double's range, such as "1e999",
          // both make stod throw; either becomes a normal option error here.
          return "not a number of seconds: " + text;
        }
        if (!std::isfinite(value) || value < 0 || value > 1e9) {
          return "seconds must be 0 to 1e9: " + text;
        }
        return {};
      },
      "", "seconds");
}

// to_string gives six decimals, so 2.5 becomes "2.500000" and then "2.5 s", while 60 becomes
// "60.000000", "60." and then "60 s". The decimal point ends the trimming, so the zeros of the
// whole part stay.
std::string seconds(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

// The exit statuses of status, the first that applies.
std::string status_footer() {
  // Exit codes and times come from the constants and follow a change there; the problem names are
  // plain text and have to be edited by hand.
  return "status exit status (the first that applies):\n"
         "  " +
         std::to_string(kExitServiceUnavailable) +
         "   the relay service is not available: no segment or one that cannot be read,\n"
         "      a segment no relay service filled (segment_not_filled), ServicePid not\n"
         "      alive (service_not_running) or without the segment (service_not_attached)\n"
         "  " +
         std::to_string(sptools::kExitProblemsFound) +
         "  any other problem listed (stale_lock, lock_holders_unknown, lock_held_long,\n"
         "      lock_directory_missing, lock_directory_not_writable, no_sp,\n"
         "      reset_in_progress, dead_handles, no_free_handle)\n"
         "  0   no problem found\n"
         "The lock file's holders are looked for only once it is older than " +
         seconds(probe::kStaleAfterSeconds) + ", for at\nmost " + seconds(kStatusLookSeconds) +
         "; attachers only among the pids the segment names.";
}

std::string recover_footer() {
  // The rule that one status wins over the other mirrors recover_exit_status, which reports the
  // worst severity of all steps. kLockHoldSeconds is the limit judge_lock applies to a held lock,
  // and kRecoverWalkSeconds the deadline look_at_lock sets.
  return "recover exit status:\n"
         "  0   nothing stuck remains; also a lock in use by a live process, one not older\n"
         "      than --min-age (in use or too young to judge), and dead owners' handles\n"
         "      left for the next run because the lock stayed in use for " +
         std::to_string(kRecoverLockTries) +
         " tries\n"
         "  " +
         std::to_string(kExitStuck) +
         "   something stuck remains that recover could not clear: a lock held longer\n"
         "      than any library call holds it (" +
         seconds(splink::protocol::kLockHoldSeconds) +
         ": an exchange's answer poll), a removal or release that failed\n"
         "  " +
         std::to_string(sptools::kExitHoldersUnknown) +
         "  the lock file's holders are unknown (not every task's descriptors readable,\n"
         "      or the look did not end within " +
         seconds(sptools::service::kRecoverWalkSeconds) + "): nothing removed\n" +
         std::to_string(kExitStuck) + " wins over " + std::to_string(sptools::kExitHoldersUnknown) +
         ". A process with the lock file open whose effective and file-system\n"
         "uid both differ from the file's owner is a reader (the file is 0644), not a\n"
         "holder: it does not stop recovery.";
}

// Puts a command's own exit statuses before the footer every subcommand
// shares (set in main.cpp), in its --help only.
class OwnExitTable : public CLI::Formatter {
 public:
  explicit OwnExitTable(std::string table) : table_(std::move(table)) {}
  // The base class supplies the footer stored in the app. CLI11 copies that from the parent when a
  // subcommand is created, so the shared footer has to be set before add_ops_commands runs.
  std::string make_footer(const CLI::App* app) const override {
    return table_ + "\n\n" + CLI::Formatter::make_footer(app);
  }

 private:
  std::string table_;
};

}  // namespace

// The options are bound by reference to ops.recover_options, so ops has to stay at the same
// address until parsing is over. The subcommand pointers belong to app and are valid only while it
// lives.
void add_ops_commands(CLI::App& app, OpsCommands& ops) {
  ops.status = app.add_subcommand(
      "status",
      "Show what the shared region and the lock file say, problems first, each with the "
      "command that fixes it. Read-only: takes no lock, writes and creates nothing");
  ops.status->formatter(std::make_shared<OwnExitTable>(status_footer()));
  ops.recover = app.add_subcommand(
      "recover",
      "Remove a stale lock file and release handles whose owner no longer exists (both when "
      "neither --stale-lock nor --dead-handles is given)");
  ops.recover->formatter(std::make_shared<OwnExitTable>(recover_footer()));
  RecoverOptions& o = ops.recover_options;
  ops.recover->add_flag("--stale-lock", o.stale_lock,
                        "Remove the lock file if it is present, older than --min-age, held open "
                        "by no process that could have created it, and still the same file a "
                        "second later");
  ops.recover->add_flag("--dead-handles", o.dead_handles,
                        "Under the lock (taken only when there is a handle to release, 3 tries "
                        "a second apart), release every taken handle whose owner pid no longer "
                        "exists in this pid namespace, and clear its event and heartbeat words");
  // In a dry run remove_lock returns before its pause and second look, and dead handles are listed
  // from the snapshot without taking the lock.
  ops.recover->add_flag("--dry-run", o.dry_run,
                        "Say what would be done; change nothing and take no lock");
  // The age decides both whether look_at_lock searches for holders and whether judge_lock calls
  // the file too young. The default shown in the help is read from min_age_s at this point, so a
  // different default has to be set before registration.
  ops.recover
      ->add_option("--min-age", o.min_age_s,
                   "Seconds a lock file held by no process must exist before it counts as "
                   "stale (0 or more)")
      ->capture_default_str()
      ->type_name("S")
      ->check(seconds_at_least_zero());
}

// A subcommand converts to true once it was parsed; a null pointer means it was never registered.
// The result nullopt is distinct from 0, which is a command that ran and succeeded.
std::optional<int> run_ops_command(Context& ctx, const OpsCommands& ops) {
  if (ops.status != nullptr && *ops.status) return run_status(ctx);
  if (ops.recover != nullptr && *ops.recover) return run_recover(ctx, ops.recover_options);
  return std::nullopt;
}

}  // namespace splinkctl
