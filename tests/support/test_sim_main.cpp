// splink-test-sim: the simulator launcher of the shell and Python tests,
// built on the C++ tests' own (SimProcess), so that every test starts,
// waits for and stops the simulator the same way.
//
//   splink-test-sim [--sim PATH] [SIMULATOR OPTIONS...] -- COMMAND [ARGS...]
//     starts the simulator, waits until its segment is ready, runs COMMAND
//     with SPRELAY_SIM_CONTROL (the simulator's control directory, the
//     default of `sprelay-sim ctl`) and SPLINK_TEST_SIM_PID in its
//     environment, stops the simulator and exits with COMMAND's status.
//   splink-test-sim [--sim PATH] [SIMULATOR OPTIONS...]
//     serves a test that drives the simulator itself: prints
//     "splink-test-sim ready pid=PID control=DIR", then reads commands from
//     standard input, each answered with one line of JSON:
//       ctl WORDS...   a control command      {"ok":BOOL,"text":"..."}
//       kill           SIGKILL, as a crash    {"ok":true}
//       stop           SIGTERM                {"ok":BOOL,"status":N}
//     and stops the simulator at the end of its input.
//
// Exit status 2: not inside tests/integration/in_private_namespace.sh; 3:
// the simulator did not report ready (its output is on standard error).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

using splink::support::SimProcess;

constexpr int kNotReady = 3;

struct Invocation {
  std::string simulator = SPRELAY_SIM_PATH;
  std::vector<std::string> simulator_args;
  std::vector<std::string> command;  // empty: serve standard input
};

Invocation parse(int argc, char** argv) {
  Invocation invocation;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--sim") == 0) {
    invocation.simulator = argv[i + 1];
    i += 2;
  }
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    invocation.simulator_args.emplace_back(argv[i]);
  for (++i; i < argc; ++i) invocation.command.emplace_back(argv[i]);
  return invocation;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int run_command(const SimProcess& sim, const std::vector<std::string>& command) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setenv("SPRELAY_SIM_CONTROL", sim.control_dir().c_str(), 1);
    setenv("SPLINK_TEST_SIM_PID", std::to_string(sim.pid()).c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "splink-test-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status_of(status);
}

nlohmann::json answer(SimProcess& sim, const std::string& line) {
  if (line.rfind("ctl ", 0) == 0) {
    splink::support::ControlReply reply = sim.command(line.substr(4));
    return {{"ok", reply.ok}, {"text", reply.text}};
  }
  if (line == "kill") {
    sim.kill_hard();
    return {{"ok", true}};
  }
  if (line == "stop") {
    int status = sim.stop();
    return {{"ok", status == 0}, {"status", status}};
  }
  return {{"ok", false}, {"text", "unknown command: " + line}};
}

int serve(SimProcess& sim) {
  std::cout << "splink-test-sim ready pid=" << sim.pid() << " control=" << sim.control_dir()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);)
    std::cout << answer(sim, line).dump() << std::endl;
  return sim.pid() > 0 && sim.stop() != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  splink::support::require_private_namespace("splink-test-sim");
  Invocation invocation = parse(argc, argv);
  SimProcess sim(invocation.simulator_args, invocation.simulator);
  if (!sim.ready()) {
    std::fprintf(stderr, "splink-test-sim: the simulator did not report ready: \"%s\"\n",
                 sim.ready_line().c_str());
    return kNotReady;
  }
  if (invocation.command.empty()) return serve(sim);
  int status = run_command(sim, invocation.command);
  sim.stop();
  return status;
}
