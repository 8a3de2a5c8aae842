// The relay-service simulator as a child process of a benchmark, with its
// control channel (the shared harness's, tests/support). Exits the program
// when the simulator cannot be started or refuses a command: a benchmark
// without its relay has nothing to show.
#pragma once

#include <sys/types.h>

#include <string>

#include "simulator.h"

namespace bench {

class Simulator {
 public:
  // Starts `binary --nodes N` with a private control directory and waits
  // for its ready line.
  Simulator(const std::string& binary, int nodes);

  pid_t pid() const { return process_.pid(); }
  // Sends one control line; returns the answer's text after "ok".
  std::string command(const std::string& line);

 private:
  splink::support::SimProcess process_;
};

// Control-command form of a message: its bytes in hex, space-separated.
std::string hex_bytes(const unsigned char* bytes, int count);

}  // namespace bench
