// splinkctl: operator CLI for the service processors behind the relay
// service, built on the public splink library only.
#include <splink.h>
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <limits>

#include "commands.h"
#include "common/escape.h"
#include "exit_codes.h"
#include "format.h"
#include "ops_commands.h"
#include "seconds.h"

namespace splinkctl {
namespace {

// Durations: from a millisecond to about 30 years, finite ("nan" passes a
// plain range check and would never end a run).
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 1e9;

CLI::Validator seconds_validator() {
  return CLI::Validator(
      [](std::string& text) { return parse_seconds(text, kMinSeconds, kMaxSeconds).error; }, "",
      "seconds");
}

// The option descriptions state the ranges in words; an empty validator
// description keeps CLI11 from repeating them as "INT:INT in [0 - 15]".
CLI::Validator quiet(CLI::Validator check) { return check.description(""); }

// Subcommand help does not list the global options, which fallthrough()
// also accepts after the subcommand.
constexpr const char* kGlobalsNote =
    "Global options (--json, -v/--verbose, -q/--quiet, --debug, --wait-limit; see splinkctl "
    "--help) may also follow the subcommand.";

struct GlobalOptions {
  bool json = false;
  int verbosity = 0;
  bool quiet = false;
  bool debug = false;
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
      ->check(seconds_validator());
  app.set_version_flag("-V,--version", "splinkctl " SPLINK_TOOLS_VERSION,
                       "Print the version and exit");
}

CLI::Option* add_node(CLI::App& command, int& node) {
  return command.add_option("--node", node, "SP node, 0 to 15")
      ->required()
      ->type_name("N")
      ->check(quiet(CLI::Range(0, 15)));
}

CLI::Option* add_buffer_kb(CLI::App& command, int& buffer_kb) {
  return command
      .add_option("--buffer-kb", buffer_kb,
                  "Buffer size in KB given to the open, 1 to 32; replies and events are "
                  "bounded by it")
      ->capture_default_str()
      ->type_name("K")
      ->check(quiet(CLI::Range(1, 32)));
}

void add_send(CLI::App& app, SendOptions& o) {
  CLI::App* send = app.add_subcommand(
      "send", "Send one message (or a batch) with SystemDataIO and print the replies");
  add_node(*send, o.node);
  add_buffer_kb(*send, o.buffer_kb);
  auto* bytes = send->add_option(
      "HEX", o.hex,
      "The message in hex: bytes as 0x1f or 1f, or one string of pairs (010200000000aabb): "
      "Type, CommandLength, DataLength low and high, Status, reserved, command, data. A "
      "header whose lengths disagree with the bytes given is refused unless --as-is");
  auto* type = send->add_option("--type", o.type,
                                "Build the message instead: its Type byte in hex (21 or 0x21); "
                                "CommandLength and DataLength are filled in from --command "
                                "and --data, Status and reserved are 0")
                   ->type_name("T");
  auto* command = send->add_option("--command", o.command,
                                   "With --type: the command bytes in hex (at most 255)")
                      ->type_name("HEX");
  auto* data =
      send->add_option("--data", o.data, "With --type: the data bytes in hex")->type_name("HEX");
  command->needs(type);
  data->needs(type);
  type->excludes(bytes);
  send->add_flag("--as-is", o.as_is,
                 "Send HEX (or the batch's lines) even when the header's lengths disagree with "
                 "the bytes given: the exchange then sends as many bytes as the header says, "
                 "the missing ones as 00");
  auto* batch = send->add_option("--batch", o.batch,
                                 "File with one message per line in the same notation "
                                 "('-' = standard input); blank lines and # comments skipped. "
                                 "Checked whole before anything is sent")
                    ->type_name("FILE");
  bytes->excludes(batch);
  type->excludes(batch);
  send->add_flag("--keep-going", o.keep_going,
                 "In a batch, go on after an exchange that returned an error code (by default "
                 "the batch stops there)");
  send->callback([send, bytes, batch, type] {
    if (bytes->count() == 0 && batch->count() == 0 && type->count() == 0) {
      throw CLI::RequiredError("HEX bytes, --type T or --batch FILE");
    }
    (void)send;
  });
}

void add_events(CLI::App& app, EventsOptions& o) {
  CLI::App* events = app.add_subcommand(
      "events", "Wait for events with RegisterForEvents and print each as it arrives");
  add_node(*events, o.node);
  add_buffer_kb(*events, o.buffer_kb);
  events
      ->add_option("--filter", o.filters,
                   "Command bytes (hex) of events not to deliver; repeatable. The library "
                   "compares the event's CommandLength bytes: an event matches when its "
                   "command equals the filter or is the start of it; with any filter, events "
                   "with CommandLength 0 are passed over too")
      ->type_name("HEX")
      ->allow_extra_args(false);  // one filter per --filter: "--filter 4a 01" is an error
  events->add_option("--count", o.count, "Stop after K events (1 or more; default: no limit)")
      ->type_name("K")
      ->check(quiet(CLI::Range(1, std::numeric_limits<int>::max())));
  events
      ->add_option("--timeout", o.timeout_s,
                   "Stop after S seconds (0.001 or more; default: until Ctrl-C or SIGTERM)")
      ->type_name("S")
      ->check(seconds_validator());
  events->add_flag("--syslog", o.syslog,
                   "Also write each event to the system log (facility daemon, one line each; "
                   "reset events at LOG_WARNING) and go on past a malformed event");
}

void add_heartbeat(CLI::App& app, HeartbeatOptions& o) {
  CLI::App* heartbeat = app.add_subcommand(
      "heartbeat", "Run the reverse heartbeat (RegisterForReverseHB) until Ctrl-C or --duration");
  add_node(*heartbeat, o.node);
  heartbeat
      ->add_option("--duration", o.duration_s,
                   "Stop after S seconds (0.001 or more; default: until Ctrl-C or SIGTERM)")
      ->type_name("S")
      ->check(seconds_validator());
}

constexpr const char* kOutputFailedNote =
    "  10 over every other status: a caller that missed output cannot rely on it\n"
    "  (standard error names the status it replaced).";

void add_footers(CLI::App& app) {
  std::string exit_help = exit_code_help() + "\n" + kOutputFailedNote;
  app.footer(exit_help);
  std::string footer = std::string(kGlobalsNote) + "\n\n" + exit_help;
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    command->footer(footer);
  }
}

// --json may stand anywhere, so it is looked for in the words themselves
// when the parser gave up before it.
bool wants_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") break;
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

// The position of the subcommand's word: the first that is neither an
// option nor the value of --wait-limit (the one global option with a value);
// 0 when there is none.
size_t subcommand_position(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--wait-limit") {
      ++i;
    } else if (args[i].empty() || args[i][0] != '-') {
      return i;
    }
  }
  return 0;
}

std::vector<std::string> subcommand_names(CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

bool names(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// `help` and `help SUBCOMMAND` as --help and `SUBCOMMAND --help`. Returns
// the word that names no subcommand, or nullopt when all is well.
std::optional<std::string> resolve_subcommand(CLI::App& app, std::vector<std::string>& args) {
  std::vector<std::string> known = subcommand_names(app);
  size_t at = subcommand_position(args);
  if (at == 0) return std::nullopt;  // CLI11 says that one is required
  if (args[at] == "help") {
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
    if (at < args.size() && !args[at].empty() && args[at][0] != '-') {
      if (!names(known, args[at])) return args[at];
      ++at;
    }
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), "--help");
    return std::nullopt;
  }
  if (!names(known, args[at])) return args[at];
  return std::nullopt;
}

int unknown_subcommand(CLI::App& app, const std::string& word, bool json) {
  std::string list;
  for (const std::string& name : subcommand_names(app)) list += (list.empty() ? "" : ", ") + name;
  std::string text = "unknown subcommand '" + sptools::escape_invalid_utf8(word) +
                     "'; the subcommands are " + list + " (and help [SUBCOMMAND])";
  if (json) {
    Json object = {{"kind", "error"}, {"error", "usage"}, {"message", text}};
    std::fprintf(stderr, "%s\n", json_line(object).c_str());
  } else {
    std::fprintf(stderr, "splinkctl: %s\nRun with --help for more information.\n", text.c_str());
  }
  return kExitUsage;
}

// --help and --version exit 0, or 10 when their text could not be written;
// every parser error is a usage error, a JSON object on standard error with
// --json (the words it echoes may be any bytes).
int usage_error(CLI::App& app, const CLI::ParseError& e, bool json) {
  if (e.get_exit_code() == 0 || !json) {
    int code = app.exit(e) == 0 ? kExitOk : kExitUsage;
    std::cout.flush();
    bool written = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    return code == kExitOk && !written ? sptools::kExitOutputFailed : code;
  }
  Json object = {{"kind", "error"}, {"error", "usage"}, {"message", e.what()}};
  std::fprintf(stderr, "%s\n", json_line(object).c_str());
  return kExitUsage;
}

// A write that failed makes the command's status 10, whatever it was
// otherwise: a caller that did not get all of the output cannot rely on the
// part it read. The replaced status is named, for when standard error works.
int finish_output(Output& out, int code) {
  if (out.finish()) return code;
  out.error("writing the output failed (" + out.failure_reason() +
                "): what was printed is incomplete; the command's exit status would have "
                "been " +
                std::to_string(code),
            {{"error", "output_failed"}, {"replaced_status", code}});
  return sptools::kExitOutputFailed;
}

int run_command(Context& ctx, CLI::App& app, const CLI::App& nodes, const SendOptions& send,
                const EventsOptions& events, const HeartbeatOptions& heartbeat,
                const OpsCommands& ops) {
  if (auto code = run_ops_command(ctx, ops)) return *code;
  if (nodes) return run_nodes(ctx);
  if (app.got_subcommand("send")) return run_send(ctx, send);
  if (app.got_subcommand("events")) return run_events(ctx, events);
  return run_heartbeat(ctx, heartbeat);
}

void set_up_library(const GlobalOptions& g) {
  if (!g.debug) return;
  ::debug = 1;
  // The library logs without opening the log; this names the messages and
  // copies them to standard error.
  openlog("splinkctl", LOG_PERROR, LOG_USER);
}

}  // namespace
}  // namespace splinkctl

int main(int argc, char** argv) {
  using namespace splinkctl;
  Interrupts::block();  // before any thread exists
  Interrupts::ignore_service_wakeups();
  Output::report_broken_pipes();

  CLI::App app{"splinkctl: talk to the service processors through the relay service"};
  app.require_subcommand(1, 1);
  app.fallthrough();  // global options may also follow the subcommand
  GlobalOptions global;
  add_global_options(app, global);
  CLI::App* nodes = app.add_subcommand(
      "nodes", "Print how many SP nodes the relay service has found (SpCount), without waiting");
  SendOptions send;
  add_send(app, send);
  EventsOptions events;
  add_events(app, events);
  HeartbeatOptions heartbeat;
  add_heartbeat(app, heartbeat);
  OpsCommands ops;
  add_ops_commands(app, ops);
  add_footers(app);
  std::vector<std::string> args(argv, argv + argc);
  if (auto unknown = resolve_subcommand(app, args)) {
    return unknown_subcommand(app, *unknown, wants_json(argc, argv));
  }
  std::vector<char*> words;
  for (std::string& arg : args) words.push_back(arg.data());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e, wants_json(argc, argv));
  }

  Output out(global.json, global.verbosity, global.quiet);
  out.keep_stdout_for_results();
  set_up_library(global);
  Wakeup wakeup;
  Interrupts interrupts(wakeup, out);
  out.wake_on_failure(wakeup);
  Context ctx{out, wakeup, interrupts, global.wait_limit_s};
  int code = run_command(ctx, app, *nodes, send, events, heartbeat, ops);
  return finish_output(out, code);
}
