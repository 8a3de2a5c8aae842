/*
 * Carries one command to the simulator over a fresh connection and turns the answer line into a
 * ControlReply. run_ctl() joins the command-line words, hands them to send_control() and maps the
 * result to an exit status. A reply with `reached` false holds a local reason in its text;
 * otherwise the text comes from the simulator.
 */
#include "ctl_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "common/escape.h"
#include "common/exit_codes.h"
#include "control_socket.h"

namespace sprelay {

namespace {

// send() may take only part of the text, so the loop continues from what was sent. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the process.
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
  // An expired receive timeout makes read() return -1, so a line cut short counts as no answer.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // 1500 ms becomes 1 s and 500000 us. A timeout of zero would mean waiting without limit.
  timeval limit = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

ControlReply send_control(const std::string& dir, const std::string& line,
                          std::chrono::milliseconds timeout) {
  ControlReply reply;
  int fd = connect_control(dir.empty() ? default_control_dir() : dir, reply.text);
  if (fd < 0) return reply;
  set_receive_timeout(fd, timeout);
  std::string answer;
  bool answered = send_all(fd, line + "\n") && receive_line(fd, answer);
  close(fd);
  if (!answered) {
    reply.text = "no answer from the simulator";
    return reply;
  }
  reply.reached = true;
  reply.ok = answer == "ok" || answer.rfind("ok ", 0) == 0;
  if (reply.ok) {
    // A bare "ok" has two characters, and substr(3) would throw on it.
    reply.text = answer.size() > 3 ? answer.substr(3) : "";
  } else {
    // An answer with neither word in front counts as a failure and is shown whole.
    reply.text = answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer;
  }
  return reply;
}

int run_ctl(const std::string& control_dir, const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
  if (command.size() > kMaxControlLine) {
    std::fprintf(stderr, "sprelay-sim ctl: line too long (%zu characters, at most %zu)\n",
                 command.size(), kMaxControlLine);
    return sptools::kExitUsage;
  }
  ControlReply reply = send_control(control_dir, command);
  if (!reply.reached) {
    std::fprintf(stderr, "sprelay-sim ctl: %s\n", reply.text.c_str());
    return sptools::kExitServiceUnavailable;
  }
  // The answer may echo the command's words: shown escaped, so that a
  // control byte typed into them does not reach the terminal.
  std::string text = sptools::escape_text(reply.text);
  if (reply.ok) {
    std::printf("%s\n", text.empty() ? "ok" : text.c_str());
    return sptools::kExitOk;
  }
  std::fprintf(stderr, "sprelay-sim ctl: %s\n", text.c_str());
  return sptools::kExitUsage;
}

}  // namespace sprelay
