// sprelay-sim: a relay-service simulator for splink. Run without a
// subcommand it is the service; `sprelay-sim ctl ...` steers a running one.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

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
  int reset_autoclear_ms = -1;
};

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

std::vector<std::string> fault_commands(const FaultFlags& flags) {
  std::vector<std::string> commands;
  for (const std::string& flag : flags.fail) {
    std::vector<std::string> parts = split(flag, ':');
    if (parts.size() < 2 || parts.size() > 3) throw CLI::ValidationError("--fail", flag);
    std::string count = parts.size() == 3 ? " --count " + parts[2] : "";
    commands.push_back("fail --node " + parts[0] + " --status " + parts[1] + count);
  }
  for (const std::string& flag : flags.delay) {
    std::vector<std::string> parts = split(flag, ':');
    if (parts.size() != 2) throw CLI::ValidationError("--delay", flag);
    commands.push_back("delay --node " + parts[0] + " --ms " + parts[1]);
  }
  for (int node : flags.silent) commands.push_back("silent --node " + std::to_string(node) + " on");
  if (flags.reset_autoclear_ms >= 0) {
    commands.push_back("reset-autoclear --ms " + std::to_string(flags.reset_autoclear_ms));
  }
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"sprelay-sim: simulated relay service for splink"};
  sprelay::DaemonOptions options;
  FaultFlags faults;
  int verbosity = 0;
  app.add_option("--nodes", options.nodes, "SP nodes (State 1, SpCount)")
      ->check(CLI::Range(1, SPLINK_NODE_COUNT));
  app.add_option("--control", options.control_dir,
                 "control directory, mode 0700 (default /tmp/splink-sim-<uid>)");
  app.add_option("--responses", options.responses_file, "JSON file of canned replies")
      ->check(CLI::ExistingFile);
  app.add_option("--pid-file", options.pid_file, "write the pid here");
  app.add_flag("--keep-segment", options.keep_segment, "leave the segment in place at exit");
  app.add_flag("-v,--verbose", verbosity, "log requests and replies (-vv: everything)");
  app.add_option("-c,--command", options.startup_commands,
                 "control command to run at start-up (repeatable)");
  app.add_option("--fail", faults.fail, "NODE:STATUS[:COUNT]: fail requests with STATUS");
  app.add_option("--delay", faults.delay, "NODE:MS: answer requests MS ms late");
  app.add_option("--silent", faults.silent, "NODE: never answer requests on NODE");
  app.add_option("--reset-autoclear-ms", faults.reset_autoclear_ms,
                 "clear a reset a client declared after this many ms");

  CLI::App* ctl = app.add_subcommand("ctl", "send a control command to a running simulator");
  std::string ctl_dir;
  ctl->add_option("--control", ctl_dir, "control directory");
  ctl->prefix_command();
  app.require_subcommand(0, 1);

  CLI11_PARSE(app, argc, argv);
  if (ctl->parsed()) {
    if (ctl->remaining().empty()) {
      std::fprintf(stderr, "sprelay-sim ctl: no command given (try: sprelay-sim ctl help)\n");
      return 2;
    }
    return sprelay::run_ctl(ctl_dir.empty() ? options.control_dir : ctl_dir, ctl->remaining());
  }
  sprelay::g_verbosity = verbosity;
  try {
    std::vector<std::string> extra = fault_commands(faults);
    options.startup_commands.insert(options.startup_commands.begin(), extra.begin(), extra.end());
  } catch (const CLI::Error& error) {
    return app.exit(error);
  }
  return sprelay::run_daemon(options);
}
