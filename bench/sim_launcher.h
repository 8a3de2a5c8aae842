// The relay-service simulator as a child process of a benchmark, with its
// control channel. Exits the program when the simulator cannot be started
// or refuses a command: a benchmark without its relay has nothing to show.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

class Simulator {
 public:
  // Starts `binary --nodes N` with a private control directory and waits
  // for its ready line.
  Simulator(const std::string& binary, int nodes);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one control line; returns the answer's text after "ok".
  std::string command(const std::string& line);

 private:
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string control_dir_;
};

// Control-command form of a message: its bytes in hex, space-separated.
std::string hex_bytes(const unsigned char* bytes, int count);

}  // namespace bench
