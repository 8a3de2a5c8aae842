// splinkctl: operator CLI for the service processors behind the relay
// service, built on the shipped splink library (splink.h, splink.hpp) and
// the protocol's uninstalled headers (protocol/), which state the message
// form and the library's budgets for the tools too. The command table below
// is the one place that names every subcommand, its options and its handler.
#include <splink.h>
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

#include "commands.h"
#include "common/escape.h"
#include "common/help_format.h"
#include "common/unexpected_failure.h"
#include "diagnosis.h"
#include "format.h"
#include "input.h"
#include "protocol/message.h"

namespace splinkctl {
namespace {

namespace budget = splink::protocol;
using sptools::kExitOk;
using sptools::kExitUsage;

// Subcommand help does not list the global options, which fallthrough()
// also accepts after the subcommand.
constexpr const char* kGlobalsNote =
    "Global options (--json, -v/--verbose, -q/--quiet, --debug, --wait-limit, --wait-anyway; "
    "see splinkctl --help) may also follow the subcommand.";

constexpr const char* kOutputFailedNote =
    "  10 over every other status: a caller that missed output cannot rely on it (standard "
    "error names the status it replaced).";

// The exit statuses are listed once, by `help exit-codes`; each help points there.
constexpr const char* kExitCodesPointer =
    "Exit status: splinkctl help exit-codes lists what each number means (also "
    "splinkctl(1), EXIT STATUS).";

constexpr const char* kOwnExitCodesNote =
    "status, metrics and recover have exit statuses of their own besides: see their --help.";

// The parser writes into these fields through references taken in add_global_options, so the
// object has to live until parsing is done. main then hands the values on to Output,
// set_up_library and Context.
struct GlobalOptions {
  bool json = false;
  int verbosity = 0;
  bool quiet = false;
  bool debug = false;
  bool wait_anyway = false;
  std::optional<double> wait_limit_s;
};

void add_global_options(CLI::App& app, GlobalOptions& g) {
  app.add_flag("--json", g.json, "Machine-readable output: one JSON object per result line");
  app.add_flag_function(
      "-v,--verbose", [&g](std::int64_t count) { g.verbosity = static_cast<int>(count); },
      "More detail on standard error, repeatable: -v library calls and their codes, "
      "-vv also timestamped hex dumps of requests, replies and events");
  app.add_flag("-q,--quiet", g.quiet,
               "Only results and errors: no notes on what a pre-check found, no progress lines");
  app.add_flag("--debug", g.debug,
               "Switch on the library's diagnostics (its 'debug' variable) and show its "
               "syslog messages on standard error");
  app.add_option("--wait-limit", g.wait_limit_s,
                 "Refuse (exit 8) to start a library call that the pre-check shows will wait, "
                 "when its wait can last longer than S seconds (0.001 or more)")
      ->type_name("S")
      ->check(seconds_from(0.001));
  app.add_flag("--wait-anyway", g.wait_anyway,
               "Make the library call even when the pre-check shows it cannot succeed (no "
               "segment, a node without an SP, a call the library refuses at once), instead of "
               "exiting at once with 5");
  app.set_version_flag("-V,--version", "splinkctl " SPLINK_TOOLS_VERSION,
                       "Print the version and exit");
}

// The range follows SPLINK_NODE_COUNT, but the help text spells out 15, so the two have to change
// together.
CLI::Option* add_node(CLI::App& command, int& node) {
  return command.add_option("--node", node, "SP node, 0 to 15")
      ->required()
      ->type_name("N")
      ->transform(integer_in(0, SPLINK_NODE_COUNT - 1));
}

// capture_default_str shows the value buffer_kb holds at this moment, so the default must be in
// place before the option is added.
CLI::Option* add_buffer_kb(CLI::App& command, int& buffer_kb) {
  return command
      .add_option("--buffer-kb", buffer_kb,
                  "Buffer size in KB given to the open, 1 to 32; replies and events are "
                  "bounded by it")
      ->capture_default_str()
      ->type_name("K")
      ->transform(integer_in(1, 32));
}

void add_stop_after(CLI::App& command, const std::string& name, double& seconds) {
  command
      .add_option(name, seconds,
                  "Stop after S seconds (0.001 or more; default: until Ctrl-C or SIGTERM)")
      ->type_name("S")
      ->check(seconds_from(0.001));
}

// A message reaches send in one of three ways: as HEX, as parts with --type, or from --batch. The
// options are declared first and then tied together: --command and --data need --type, the three
// sources exclude one another, and the callback at the end demands one of them.
void add_send(CLI::App& send, CommandOptions& options) {
  SendOptions& o = options.send;
  add_node(send, o.node);
  add_buffer_kb(send, o.buffer_kb);
  auto* bytes = send.add_option(
      "HEX", o.hex,
      "The message in hex: bytes as 0x1f or 1f, or one string of pairs (010200000000aabb): "
      "Type, CommandLength, DataLength low and high, Status, reserved, command, data. A "
      "header whose lengths disagree with the bytes given is refused unless --as-is");
  auto* type = send.add_option("--type", o.type,
                               "Build the message instead: its Type byte in hex (21 or 0x21); "
                               "CommandLength and DataLength are filled in from --command "
                               "and --data, Status and reserved are 0")
                   ->type_name("T");
  send.add_option("--command", o.command,
                  "With --type: the command bytes in hex (at most " +
                      std::to_string(splink::protocol::kMaxCommandLength) + ")")
      ->type_name("HEX")
      ->needs(type);
  send.add_option("--data", o.data, "With --type: the data bytes in hex")
      ->type_name("HEX")
      ->needs(type);
  send.add_flag("--as-is", o.as_is,
                "Send HEX (or the batch's lines) even when the header's lengths disagree with "
                "the bytes given: the exchange then sends as many bytes as the header says, "
                "the missing ones as 00");
  auto* batch = send.add_option("--batch", o.batch,
                                "File with one message per line in the same notation "
                                "('-' = standard input); blank lines and # comments skipped. "
                                "Checked whole before anything is sent")
                    ->type_name("FILE");
  // Exclusion works in both directions in CLI11, so these three calls cover every pair: type with
  // bytes, type with batch, bytes with batch.
  type->excludes(bytes)->excludes(batch);
  bytes->excludes(batch);
  send.add_flag("--keep-going", o.keep_going,
                "In a batch, go on after an exchange that returned an error code (by default "
                "the batch stops there)");
  // Runs once the words of send are parsed. The exclusions only forbid two sources, so having none
  // is caught here; count() asks whether an option appeared, not whether its value is empty. The
  // captured pointers belong to the app and stay valid, and the exception reaches main as a
  // ParseError, hence as a usage error.
  send.callback([bytes, batch, type] {
    if (bytes->count() == 0 && batch->count() == 0 && type->count() == 0) {
      throw CLI::RequiredError("HEX bytes, --type T or --batch FILE");
    }
  });
}

void add_metrics_file(CLI::App& command, std::string& path, const std::string& what) {
  command
      .add_option("--metrics", path,
                  "Keep the " + what +
                      " in FILE for Prometheus (node exporter's textfile collector), replaced "
                      "atomically on each change and at least every " +
                      std::to_string(sptools::service::kMetricsRewriteSeconds) +
                      " s; counting goes on from the values FILE holds. A failed write is "
                      "said on standard error and does not end the command")
      ->type_name("FILE");
}

void add_events(CLI::App& events, CommandOptions& options) {
  EventsOptions& o = options.events;
  add_node(events, o.node);
  add_buffer_kb(events, o.buffer_kb);
  events
      .add_option("--filter", o.filters,
                  "Command bytes (hex) of events not to deliver; repeatable. The library "
                  "compares the event's CommandLength bytes: an event matches when its "
                  "command equals the filter or is the start of it; with any filter, events "
                  "with CommandLength 0 are passed over too")
      ->type_name("HEX")
      ->allow_extra_args(false);  // one filter per --filter: "--filter 4a 01" is an error
  events.add_option("--count", o.count, "Stop after K events (1 or more; default: no limit)")
      ->type_name("K")
      ->transform(integer_in(1, std::numeric_limits<int>::max()));
  add_stop_after(events, "--timeout", o.timeout_s);
  add_metrics_file(events, o.metrics, "event counters");
  events.add_flag("--syslog", o.syslog,
                  "Also write each event to the system log (facility daemon, one line each; "
                  "reset events and events the library would not deliver at LOG_WARNING)");
}

void add_heartbeat(CLI::App& heartbeat, CommandOptions& options) {
  add_node(heartbeat, options.heartbeat.node);
  add_stop_after(heartbeat, "--duration", options.heartbeat.duration_s);
  add_metrics_file(heartbeat, options.heartbeat.metrics, "beat counters");
  heartbeat
      .add_option("--alive-every", options.heartbeat.alive_every_s,
                  "An \"alive\" line for the first confirmed beat, the first after a problem "
                  "line, and otherwise at most one every S seconds (default 0: one for every "
                  "beat); each gives the beats confirmed so far")
      ->type_name("S")
      ->check(seconds_from(0.001));
}

void add_metrics(CLI::App& metrics, CommandOptions& options) {
  metrics
      .add_option("--output", options.metrics.output,
                  "Replace FILE atomically with the metrics (a temporary file in the same "
                  "directory, then a rename) instead of printing them")
      ->type_name("FILE");
}

// Giving neither --stale-lock nor --dead-handles is legal, so nothing is marked as required here;
// the command's summary promises that both steps run then.
void add_recover(CLI::App& recover, CommandOptions& options) {
  RecoverOptions& o = options.recover;
  recover.add_flag("--stale-lock", o.stale_lock,
                   "Remove the lock file if it is present, older than --min-age, held open "
                   "by no process that could have created it, and still the same file a "
                   "second later");
  recover.add_flag("--dead-handles", o.dead_handles,
                   "Under the lock (taken only when there is a handle to release, " +
                       std::to_string(sptools::service::kRecoverLockTries) +
                       " tries a second apart), release every taken handle whose owner pid no "
                       "longer exists in this pid namespace, and clear its event and heartbeat "
                       "words");
  recover.add_flag("--dry-run", o.dry_run,
                   "Say what would be done; change nothing and take no lock");
  // The lower limit is 0 here, where the other durations start at 0.001: this is an age to compare
  // with, not a time to wait.
  recover
      .add_option("--min-age", o.min_age_s,
                  "Seconds a lock file held by no process must exist before it counts as "
                  "stale (0 or more)")
      ->capture_default_str()
      ->type_name("S")
      ->check(seconds_from(0));
}

std::string seconds(double value) { return number_text(value) + " s"; }

std::string code(int status) { return std::to_string(status); }

// The exit statuses of status, metrics and recover: one line per row and
// per paragraph, wrapped to the terminal with the rest of the help.
std::string status_exit_table() {
  return fill(
      "status exit status (the first that applies):\n"
      "  {1}   the relay service is not available: no segment or one that cannot be "
      "read, a segment no relay service filled (segment_not_filled), ServicePid not "
      "alive (service_not_running) or without the segment (service_not_attached)\n"
      "  {2}  any other problem listed (stale_lock, lock_holders_unknown, "
      "lock_held_long, lock_directory_missing, lock_directory_not_writable, "
      "lock_directory_unsafe, lock_filesystem_full, no_sp, "
      "reset_in_progress, dead_handles, no_free_handle)\n"
      "  0   no problem found\n"
      "The lock file's holders are looked for only once it is older than {3}, for at "
      "most {4}; attachers only among the pids the segment names.",
      {code(sptools::kExitServiceUnavailable), code(sptools::kExitProblemsFound),
       seconds(probe::kStaleAfterSeconds), seconds(kStatusLookSeconds)});
}

std::string metrics_exit_table() {
  return fill(
      "metrics exit status:\n"
      "  0   the metrics were printed or written, whatever problems they show\n"
      "  {1}   --json given: the metrics are in the Prometheus text format only\n"
      "  {2}  the metrics could not be written (the failing call and errno on "
      "standard error); FILE is left as it was",
      {code(sptools::kExitUsage), code(sptools::kExitOutputFailed)});
}

std::string recover_exit_table() {
  return fill(
      "recover exit status:\n"
      "  0   nothing stuck remains; also a lock in use by a live process, one not "
      "older than --min-age (in use or too young to judge), and dead owners' handles "
      "left for the next run because the lock stayed in use for {1} tries\n"
      "  {2}   something stuck remains that recover could not clear: a lock held "
      "longer than any library call holds it ({3}: an exchange's answer poll), a "
      "removal or release that failed\n"
      "  {4}  the lock file's holders are unknown (not every task's descriptors "
      "readable, or the look did not end within {5}): nothing removed\n"
      "{2} wins over {4}. A process with the lock file open whose effective and "
      "file-system uid both differ from the file's owner is a reader (the file is "
      "0644), not a holder: it does not stop recovery.",
      {code(sptools::service::kRecoverLockTries), code(sptools::kExitStuck),
       seconds(budget::kLockHoldSeconds), code(sptools::kExitHoldersUnknown),
       seconds(sptools::service::kRecoverWalkSeconds)});
}

// One row per subcommand: its name, its one-line help, its options, its own
// exit statuses (before the shared table, in its --help only) and its handler.
struct Command {
  const char* name;
  const char* summary;
  // nullptr in add_options or exit_table means the command has none, and add_commands skips it.
  // run has no such test, because main calls it directly, so each row must set it.
  void (*add_options)(CLI::App&, CommandOptions&);
  std::string (*exit_table)();
  int (*run)(Context&, const CommandOptions&);
};

// Table order is also the order of the list in the unknown-subcommand message. The lambdas capture
// nothing, which lets them convert to plain function pointers, and each passes on only the part of
// CommandOptions its command uses. Names must be unique, since find_command stops at the first
// match.
const Command kCommands[] = {
    {"nodes", "Print how many SP nodes the relay service has found (SpCount), without waiting",
     nullptr, nullptr, [](Context& ctx, const CommandOptions&) { return run_nodes(ctx); }},
    {"send", "Send one message (or a batch) with SystemDataIO and print the replies", add_send,
     nullptr, [](Context& ctx, const CommandOptions& o) { return run_send(ctx, o.send); }},
    {"events", "Wait for events with RegisterForEvents and print each as it arrives", add_events,
     nullptr, [](Context& ctx, const CommandOptions& o) { return run_events(ctx, o.events); }},
    {"heartbeat", "Run the reverse heartbeat (RegisterForReverseHB) until Ctrl-C or --duration",
     add_heartbeat, nullptr,
     [](Context& ctx, const CommandOptions& o) { return run_heartbeat(ctx, o.heartbeat); }},
    {"status",
     "Show what the shared region and the lock file say, problems first, each with the "
     "command that fixes it. Read-only: takes no lock, writes and creates nothing",
     nullptr, status_exit_table,
     [](Context& ctx, const CommandOptions&) { return run_status(ctx); }},
    {"metrics",
     "Print status's read-only look in the Prometheus text format, or write it atomically "
     "into --output FILE. --json does not apply",
     add_metrics, metrics_exit_table,
     [](Context& ctx, const CommandOptions& o) { return run_metrics(ctx, o.metrics); }},
    {"recover",
     "Remove a stale lock file and release handles whose owner no longer exists (both when "
     "neither --stale-lock nor --dead-handles is given)",
     add_recover, recover_exit_table,
     [](Context& ctx, const CommandOptions& o) { return run_recover(ctx, o.recover); }},
};

// Puts a command's own exit statuses before the footer every subcommand
// shares, in its --help only.
class OwnExitTable : public sptools::HelpFormatter {
 public:
  OwnExitTable(std::size_t width, std::string table)
      : HelpFormatter(width), table_(std::move(table)) {}
  std::string make_footer(const CLI::App* app) const override {
    return table_ + "\n\n" + HelpFormatter::make_footer(app);
  }

 private:
  std::string table_;
};

// Every help text is wrapped to `width` columns.
void add_commands(CLI::App& app, CommandOptions& options, std::size_t width) {
  app.formatter(std::make_shared<sptools::HelpFormatter>(width));
  app.footer("splinkctl help [SUBCOMMAND] is splinkctl [SUBCOMMAND] --help.\n" +
             std::string(kExitCodesPointer));
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    if (command.add_options != nullptr) command.add_options(*sub, options);
    if (command.exit_table != nullptr) {
      sub->formatter(std::make_shared<OwnExitTable>(width, command.exit_table()));
    }
    sub->footer(std::string(kGlobalsNote) + "\n\n" + kExitCodesPointer);
  }
}

// `help exit-codes`: the one full list of exit statuses.
std::string exit_codes_help(std::size_t width) {
  return sptools::ctl_exit_status_help(width) + "\n" +
         sptools::wrap_lines(std::string(kOutputFailedNote) + "\n" + kOwnExitCodesNote, width) +
         "\n";
}

const Command* find_command(const std::string& name) {
  auto named = std::ranges::find_if(kCommands, [&](const Command& c) { return name == c.name; });
  return named == std::end(kCommands) ? nullptr : named;
}

// --json may stand anywhere, so it is looked for in the words themselves
// when the parser gave up before it.
bool wants_json(const std::vector<std::string>& args) {
  auto words = std::span(args).subspan(std::min<std::size_t>(1, args.size()));  // not argv[0]
  // Words after "--" are values, not options: in `send -- --json` the last word does not count.
  auto end = std::ranges::find(words, "--");
  return std::find(words.begin(), end, "--json") != end;
}

// The position of the subcommand's word: the first that is neither an
// option nor the value of --wait-limit (the one global option with a value);
// 0 when there is none.
size_t subcommand_position(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    // With `--wait-limit 5 send` the extra step passes over the 5, and position 3 is returned. In
    // `--wait-limit=5 send` the value is part of a word that starts with '-', so the result is 2.
    if (args[i] == "--wait-limit") {
      ++i;
    } else if (args[i].empty() || args[i][0] != '-') {
      // An empty word ends up here too, so '' is reported as an unknown subcommand and not
      // skipped.
      return i;
    }
  }
  return 0;
}

// `help` and `help SUBCOMMAND` as --help and `SUBCOMMAND --help`. Returns
// the word that names no subcommand, or nullopt when all is well.
std::optional<std::string> resolve_subcommand(std::vector<std::string>& args) {
  auto at = static_cast<std::ptrdiff_t>(subcommand_position(args));
  if (at == 0) return std::nullopt;  // CLI11 says that one is required
  bool help = args[at] == "help";
  if (help) args.erase(args.begin() + at);
  // After `help`, the next word names the subcommand unless it is an option.
  bool named = !help || (at < std::ssize(args) && !args[at].empty() && args[at][0] != '-');
  // Without help, subcommand_position has given a valid position; after help, named includes the
  // bounds test. Either way args[at] exists when it is read.
  if (named && find_command(args[at]) == nullptr) return args[at];
  // `help send` becomes `send --help`: with help erased, args is {splinkctl, send} and --help goes
  // in at 1 + 1. A bare `help` leaves {splinkctl}, so --help goes in at 1.
  if (help) args.insert(args.begin() + at + (named ? 1 : 0), "--help");
  return std::nullopt;
}

void print_usage_error(const std::string& text, bool json) {
  if (json) {
    Json object = {{"kind", "error"}, {"error", "usage"}, {"message", text}};
    std::fprintf(stderr, "%s\n", json_line(object).c_str());
  } else {
    std::fprintf(stderr, "splinkctl: %s\nRun with --help for more information.\n", text.c_str());
  }
}

// The list is gathered from kCommands, so a new row shows up here by itself. The word may hold any
// bytes and is escaped before it goes into the message.
int unknown_subcommand(const std::string& word, bool json) {
  std::string list;
  for (const Command& command : kCommands)
    list += (list.empty() ? "" : ", ") + std::string(command.name);
  print_usage_error("unknown subcommand '" + sptools::escape_invalid_utf8(word) +
                        "'; the subcommands are " + list + " (and help [SUBCOMMAND])",
                    json);
  return kExitUsage;
}

// A help text's status: 0, or 10 when it could not be written.
int help_written() {
  std::cout.flush();
  bool written = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  return written ? kExitOk : sptools::kExitOutputFailed;
}

// --help and --version exit 0, or 10 when their text could not be written;
// every parser error is a usage error, a JSON object on standard error with
// --json (the words it echoes may be any bytes).
int usage_error(CLI::App& app, const CLI::ParseError& e, bool json) {
  if (e.get_exit_code() == 0 || !json) {
    return app.exit(e) == 0 ? help_written() : kExitUsage;
  }
  print_usage_error(e.what(), true);
  return kExitUsage;
}

// "unknown option '--bogus'", "unexpected argument 'x'": the words the parser
// took for no option, subcommand or value.
std::string unexpected_words(const std::vector<std::string>& words) {
  std::string options;
  std::string others;
  for (const std::string& word : words) {
    std::string& list = word.size() > 1 && word[0] == '-' ? options : others;
    list += (list.empty() ? "'" : ", '") + sptools::escape_invalid_utf8(word) + "'";
  }
  std::string text;
  if (!options.empty()) {
    text =
        (options.find(',') == std::string::npos ? "unknown option " : "unknown options ") + options;
  }
  if (!others.empty()) {
    text += (text.empty() ? "" : "; ") +
            std::string(others.find(',') == std::string::npos ? "unexpected argument "
                                                              : "unexpected arguments ") +
            others;
  }
  return text;
}

// CLI11 checks required options and values before it looks for words it
// does not know, so "send --bogus" would be told "--node is required". A
// word the parser knows nothing of is the first thing to fix: it is named
// instead of whatever failed after it.
int parse_failure(CLI::App& app, const CLI::ParseError& e, bool json) {
  std::vector<std::string> unknown = app.remaining(true);
  if (e.get_exit_code() == 0 || unknown.empty()) return usage_error(app, e, json);
  return usage_error(app, CLI::ExtrasError(unexpected_words(unknown), CLI::ExitCodes::ExtrasError),
                     json);
}

// `help exit-codes` at the subcommand's place, with nothing after it.
std::optional<int> exit_codes_request(const std::vector<std::string>& args, bool json) {
  std::size_t at = subcommand_position(args);
  if (at == 0 || args[at] != "help" || at + 1 >= args.size() || args[at + 1] != "exit-codes") {
    return std::nullopt;
  }
  if (at + 2 < args.size()) {
    print_usage_error(
        "help exit-codes takes nothing after it: " +
            unexpected_words({args.begin() + static_cast<std::ptrdiff_t>(at) + 2, args.end()}),
        json);
    return kExitUsage;
  }
  std::cout << exit_codes_help(sptools::help_width());
  return help_written();
}

// A write that failed makes the command's status 10, whatever it was
// otherwise: a caller that did not get all of the output cannot rely on the
// part it read. The replaced status is named, for when standard error works.
int finish_output(Output& out, int status) {
  if (out.finish()) return status;
  out.error("writing the output failed (" + out.failure_reason() +
                "): what was printed is incomplete; the command's exit status would have "
                "been " +
                std::to_string(status),
            {{"error", "output_failed"}, {"replaced_status", status}});
  return sptools::kExitOutputFailed;
}

void set_up_library(const GlobalOptions& g) {
  // Without --debug neither the library's variable nor the log settings are touched. main calls
  // this before the handler runs, so the handler's first library call already finds them set.
  if (!g.debug) return;
  ::debug = 1;
  // The library logs without opening the log; this names the messages and
  // copies them to standard error.
  openlog("splinkctl", LOG_PERROR, LOG_USER);
}

// An exception that reached main: the stack has unwound (handles closed),
// and one line says why the command stopped.
int unexpected_failure(std::exception_ptr failure, bool json) {
  sptools::UnexpectedFailure why = sptools::unexpected_failure(failure);
  if (json) {
    Json object = {{"kind", "error"}, {"error", why.error}, {"message", why.reason}};
    std::fprintf(stderr, "%s\n", json_line(object).c_str());
  } else {
    std::fprintf(stderr, "splinkctl: stopped: %s\n", why.reason.c_str());
  }
  return sptools::kExitNoResources;
}

int run(int argc, char** argv) {
  Interrupts::block();  // before any thread exists
  Interrupts::ignore_service_wakeups();
  Output::report_broken_pipes();

  CLI::App app{"splinkctl: talk to the service processors through the relay service", "splinkctl"};
  app.require_subcommand(1, 1);
  app.fallthrough();  // global options may also follow the subcommand
  GlobalOptions global;
  add_global_options(app, global);
  CommandOptions options;
  add_commands(app, options, sptools::help_width());
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = exit_codes_request(args, wants_json(args))) return *status;
  if (auto unknown = resolve_subcommand(args)) {
    return unknown_subcommand(*unknown, wants_json(args));
  }
  std::vector<char*> words;
  for (std::string& arg : args) words.push_back(arg.data());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    return parse_failure(app, e, wants_json(args));
  }

  Output out(global.json, global.verbosity, global.quiet);
  out.keep_stdout_for_results();
  set_up_library(global);
  Wakeup wakeup;
  Interrupts interrupts(wakeup, out);
  out.wake_on_failure(wakeup);
  Context ctx{out, wakeup, interrupts, global.wait_limit_s, global.wait_anyway};
  int status = find_command(app.get_subcommands().front()->get_name())->run(ctx, options);
  return finish_output(out, status);
}

}  // namespace
}  // namespace splinkctl

int main(int argc, char** argv) {
  try {
    return splinkctl::run(argc, argv);
  } catch (...) {
    return splinkctl::unexpected_failure(std::current_exception(),
                                         splinkctl::wants_json({argv, argv + argc}));
  }
}
