// The control channel's transport: a Unix stream socket in a directory that
// only its owner can reach, so only that user can steer the simulator.
#pragma once

#include <cstddef>
#include <string>

namespace sprelay {

// The longest control line: room for the largest canned reply (4262 bytes as
// "xx " triples) next to the largest command (255 bytes) and the options.
inline constexpr size_t kMaxControlLine = 16384;

// $SPRELAY_SIM_CONTROL when set, else /tmp/splink-sim-<uid>
std::string default_control_dir();
std::string control_socket_path(const std::string& dir);

// Creates `dir` with mode 0700 when it is missing (reporting that through
// `created`), then checks that it is a real directory owned by this user with
// no group or other access. Returns what is wrong, or empty.
std::string prepare_private_dir(const std::string& dir, bool* created);
// The same checks on an existing directory, for clients.
std::string check_private_dir(const std::string& dir);

// A listening socket at control_socket_path(dir), mode 0600. Refuses to take
// over a socket another simulator still listens on; a stale one is replaced.
class ControlListener {
 public:
  ~ControlListener();
  // Returns what went wrong, or empty.
  std::string open(const std::string& dir);
  int fd() const { return fd_; }
  // A new connection, non-blocking and close-on-exec; -1 if none is waiting.
  int accept_connection() const;

 private:
  int fd_ = -1;
  std::string path_;
  std::string dir_;
  bool created_dir_ = false;
};

// Connects to the simulator's socket in `dir`; -1 with `error` set on failure.
int connect_control(const std::string& dir, std::string& error);

}  // namespace sprelay
