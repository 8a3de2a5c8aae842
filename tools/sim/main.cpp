// sprelay-sim: a relay-service simulator for splink. Run without a
// subcommand it is the service; `sprelay-sim ctl ...` steers a running one.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/help_format.h"
#include "common/unexpected_failure.h"
#include "control_commands.h"
#include "ctl_client.h"
#include "daemon.h"
#include "log.h"
#include "splink.h"

namespace {

// Start-up shorthands for the commonest faults, turned into control commands.
struct FaultFlags {
  std::vector<std::string> fail;   // NODE:STATUS[:COUNT]
  std::vector<std::string> delay;  // NODE:MS
  std::vector<int> silent;         // NODE
  std::string reset_autoclear;     // MS or off; empty: the default
};

// Keeps empty parts, so "3:" gives "3" and "". The result has at least one part even for empty
// text, which makes parts[0] valid for the callers.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Only the number of parts is checked here; the values go into the command text unchanged. A
// malformed flag throws a CLI error, which run turns into a usage error.
std::vector<std::string> fault_commands(const FaultFlags& flags) {
  std::vector<std::string> commands;
  for (const std::string& flag : flags.fail) {
    std::vector<std::string> parts = split(flag, ':');
    if (parts.size() < 2 || parts.size() > 3)
      throw CLI::ValidationError("--fail", flag + ": expected NODE:STATUS[:COUNT]");
    // With "0:5:3" the command becomes "fail --node 0 --status 5 --count 3"; with "0:5" the count
    // is left out and the command's own default applies.
    std::string count = parts.size() == 3 ? " --count " + parts[2] : "";
    commands.push_back("fail --node " + parts[0] + " --status " + parts[1] + count);
  }
  for (const std::string& flag : flags.delay) {
    std::vector<std::string> parts = split(flag, ':');
    if (parts.size() != 2) throw CLI::ValidationError("--delay", flag + ": expected NODE:MS");
    commands.push_back("delay --node " + parts[0] + " --ms " + parts[1]);
  }
  for (int node : flags.silent) commands.push_back("silent --node " + std::to_string(node) + " on");
  // Passed on as it stands: the control command validates it, so the flag
  // and `ctl reset-autoclear` accept exactly the same values.
  if (flags.reset_autoclear == "off") {
    // An empty string means the flag was not given. No command is added then, and the default in
    // DaemonOptions stands.
    commands.push_back("reset-autoclear off");
  } else if (!flags.reset_autoclear.empty()) {
    commands.push_back("reset-autoclear --ms " + flags.reset_autoclear);
  }
  return commands;
}

// The simulator's rows of the exit-status table both tools share: listed
// once, in sprelay-sim --help; ctl --help points there.
std::string daemon_exit_codes(std::size_t width) {
  return sptools::exit_status_help(sptools::Tool::kSim, width) +
         "\n  The simulator exits 0 when stopped by SIGTERM, SIGINT or the quit command; 1 also "
         "for a start-up command that failed or a response file that is unreadable or "
         "malformed.";
}

std::string ctl_exit_codes() {
  return "ctl exits 0 when the simulator answered ok (the answer text is printed), 1 when it "
         "answered error (the reason goes to standard error) or no command was given, 5 when it "
         "could not be reached. Every exit status: sprelay-sim --help (or sprelay-sim(1), EXIT "
         "STATUS).";
}

// The usage line of `ctl`: CLI11 shows only [OPTIONS] for a prefix command.
class CtlFormatter : public sptools::HelpFormatter {
 public:
  using HelpFormatter::HelpFormatter;
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = HelpFormatter::make_usage(app, std::move(name));
    // The base class ends its usage with newlines, which have to go before the words can join the
    // same line. If nothing but newlines came back, end + 1 wraps to 0 and the prefix is empty.
    std::string::size_type end = usage.find_last_not_of('\n');
    return usage.substr(0, end + 1) + " COMMAND [ARGS...]\n";
  }
};

// The control commands as the simulator itself lists them (`ctl help`), one
// per line, with the conventions they share.
std::string ctl_footer() {
  std::string summary = sprelay::command_summary();
  std::string lines;
  // Cuts the summary at each "; ". For "fail; delay" the pieces start at 0 and 6; the last one
  // ends at the text's size, 11, so start becomes 13 and the loop stops before substr could be
  // given a position past the end. A command description must therefore not contain "; " itself.
  for (std::string::size_type start = 0; start < summary.size();) {
    std::string::size_type end = summary.find("; ", start);
    if (end == std::string::npos) end = summary.size();
    lines += "  " + summary.substr(start, end - start) + "\n";
    start = end + 2;
  }
  return "COMMAND is one control command; --control must come before it.\n"
         "Control commands:\n" +
         lines +
         "--node N is 0 to 15 (default 0). --count C is 1 to 1000000 requests, or all.\n"
         "\"off\" switches a fault off. HEX is pairs (05 02 ff) or one run (0502ff).\n"
         "See sprelay-sim(1) for what each command does.\n\n" +
         ctl_exit_codes();
}

// CLI11 keeps references to these variables and fills them during parse, so they must outlive the
// app's parsing. Their defaults must be in place before this call, since capture_default_str reads
// the node count immediately.
void add_daemon_options(CLI::App& app, sprelay::DaemonOptions& options, FaultFlags& faults,
                        int& verbosity) {
  app.add_option("--nodes", options.nodes,
                 "SP nodes, 1 to 16: nodes 0 to N-1 get State 1, SpCount is N")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Range(1, SPLINK_NODE_COUNT).description(""));
  app.add_option("--control", options.control_dir,
                 "control directory (default $SPRELAY_SIM_CONTROL, else /tmp/splink-sim-<uid>), "
                 "created with mode 0700 if "
                 "missing; the socket is DIR/control.sock, mode 0600")
      ->type_name("DIR");
  // The check looks only at whether the file exists; its content is not examined during option
  // parsing.
  app.add_option("--responses", options.responses_file,
                 "JSON file of canned replies: {\"replies\": [{\"command\", \"reply\", "
                 "\"status\", \"node\"}, ...]}")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  app.add_option("--pid-file", options.pid_file,
                 "write the pid to FILE once ready; removed at exit")
      ->type_name("FILE");
  app.add_flag("--keep-segment", options.keep_segment,
               "leave the segment in place at exit (with SpCount 0); a segment that existed "
               "before start-up is always left in place, unless it was all zero (a "
               "client's, made while no relay service ran)");
  app.add_flag("--takeover", options.takeover,
               "start even while the segment's ServicePid names a live process (another relay "
               "service), or the segment belongs to another user, taking the segment over");
  // A flag bound to an int counts its occurrences, so -vv gives 2, the level log_at compares
  // against.
  app.add_flag("-v,--verbose", verbosity,
               "log to standard error, repeatable: -v requests, replies and heartbeats; -vv also "
               "control commands, events and timers");
  app.add_option("-c,--command", options.startup_commands,
                 "control command to run at start-up, before the ready line (repeatable)")
      ->type_name("LINE");
  app.add_option("--fail", faults.fail,
                 "the next COUNT requests (default 1) on NODE get STATUS and an empty reply: "
                 "fail --node NODE --status STATUS [--count COUNT] (repeatable)")
      ->type_name("NODE:STATUS[:COUNT]");
  app.add_option("--delay", faults.delay,
                 "answer every request on NODE MS ms late: delay --node NODE --ms MS (repeatable)")
      ->type_name("NODE:MS");
  app.add_option("--silent", faults.silent,
                 "never answer requests on NODE: silent --node NODE on (repeatable)")
      ->type_name("NODE");
  // Bound to a string rather than a number so that "off" gets through the parser.
  app.add_option("--reset-autoclear-ms", faults.reset_autoclear,
                 "clear ResetInProgress MS ms (0 to 3600000, default " +
                     std::to_string(sprelay::kDefaultResetAutoclearMs) +
                     ") after a client sets it, or never with \"off\": reset-autoclear --ms MS")
      ->type_name("MS|off");
}

// Parses the command line, then takes one of two paths: ctl sends a command to a running simulator
// and returns, otherwise this process becomes the simulator. Returns the process exit status in
// both cases.
int run(int argc, char** argv) {
  CLI::App app{"sprelay-sim: simulated relay service for splink", "sprelay-sim"};
  const std::size_t width = sptools::help_width();
  app.formatter(std::make_shared<sptools::HelpFormatter>(width));
  app.footer(daemon_exit_codes(width));
  app.set_version_flag("--version", "sprelay-sim " SPLINK_TOOLS_VERSION);
  sprelay::DaemonOptions options;
  FaultFlags faults;
  int verbosity = 0;
  add_daemon_options(app, options, faults, verbosity);

  CLI::App* ctl = app.add_subcommand("ctl", "send one control command to a running simulator");
  ctl->footer(ctl_footer());
  ctl->formatter(std::make_shared<CtlFormatter>(width));
  // Kept apart from options.control_dir so that a directory given after ctl can take precedence
  // over one given before it.
  std::string ctl_dir;
  ctl->add_option("--control", ctl_dir,
                  "control directory of the simulator (default: the --control given before "
                  "ctl, else $SPRELAY_SIM_CONTROL, else /tmp/splink-sim-<uid>)")
      ->type_name("DIR");
  // Parsing stops at the first word ctl does not know and leaves the rest in remaining(). In "ctl
  // --control DIR fail --node 2" the command is "fail --node 2", and its options are not mistaken
  // for the simulator's own.
  ctl->prefix_command();
  // No subcommand is valid too: it means run the service.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version exit 0; every parser error is a usage error.
    return app.exit(error) == 0 ? sptools::kExitOk : sptools::kExitUsage;
  }
  if (ctl->parsed()) {
    if (ctl->remaining().empty()) {
      std::fprintf(stderr, "sprelay-sim ctl: no command given (try: sprelay-sim ctl help)\n");
      return sptools::kExitUsage;
    }
    // The directory may still be empty here, when neither --control was given.
    return sprelay::run_ctl(ctl_dir.empty() ? options.control_dir : ctl_dir, ctl->remaining());
  }
  // Set before the daemon starts so that its start-up messages already obey the chosen level.
  sprelay::g_verbosity = verbosity;
  try {
    // This runs after parse has returned, so errors from the shorthand flags need their own
    // handler; the one above does not cover them.
    std::vector<std::string> extra = fault_commands(faults);
    // The shorthands go ahead of the --command lines in the list, in the fixed order fail, delay,
    // silent, reset-autoclear, whatever their order on the command line.
    options.startup_commands.insert(options.startup_commands.begin(), extra.begin(), extra.end());
  } catch (const CLI::Error& error) {
    // Called for the message it prints. Its return value is CLI11's own code, so the tools' usage
    // status is returned instead.
    app.exit(error);
    return sptools::kExitUsage;
  }
  return sprelay::run_daemon(options);
}

}  // namespace

// An exception that reached main (memory that ran out, a failed system call
// nothing expected): the stack has unwound, and one line says why.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Inside catch (...) the exception has no name; current_exception is the way to hand it on,
    // whatever its type.
    sptools::UnexpectedFailure why = sptools::unexpected_failure(std::current_exception());
    std::fprintf(stderr, "sprelay-sim: stopped: %s\n", why.reason.c_str());
    return sptools::kExitNoResources;
  }
}
