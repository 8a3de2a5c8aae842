#include "ctl_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "common/escape.h"
#include "common/exit_codes.h"
#include "control_socket.h"

namespace sprelay {

namespace {

bool send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

// The first line the simulator sends back, without its newline.
bool receive_line(int fd, std::string& line) {
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

}  // namespace

int run_ctl(const std::string& control_dir, const std::vector<std::string>& words) {
  std::string dir = control_dir.empty() ? default_control_dir() : control_dir;
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
  if (command.size() > kMaxControlLine) {
    std::fprintf(stderr, "sprelay-sim ctl: line too long (%zu characters, at most %zu)\n",
                 command.size(), kMaxControlLine);
    return sptools::kExitUsage;
  }
  std::string error;
  int fd = connect_control(dir, error);
  if (fd < 0) {
    std::fprintf(stderr, "sprelay-sim ctl: %s\n", error.c_str());
    return sptools::kExitServiceUnavailable;
  }
  std::string answer;
  bool answered = send_all(fd, command + "\n") && receive_line(fd, answer);
  close(fd);
  if (!answered) {
    std::fprintf(stderr, "sprelay-sim ctl: no answer from the simulator\n");
    return sptools::kExitServiceUnavailable;
  }
  // The answer may echo the command's words: shown escaped, so that a
  // control byte typed into them does not reach the terminal.
  answer = sptools::escape_text(answer);
  if (answer == "ok" || answer.rfind("ok ", 0) == 0) {
    std::printf("%s\n", answer.size() > 3 ? answer.c_str() + 3 : "ok");
    return sptools::kExitOk;
  }
  const char* reason = answer.rfind("error ", 0) == 0 ? answer.c_str() + 6 : answer.c_str();
  std::fprintf(stderr, "sprelay-sim ctl: %s\n", reason);
  return sptools::kExitUsage;
}

}  // namespace sprelay
