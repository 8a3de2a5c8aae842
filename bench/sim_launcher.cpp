/*
 * Runs the simulator as a child process and exchanges lines of text with it over a Unix-domain
 * socket. The constructor makes a private directory, forks the child with its stdout on a pipe,
 * and connects only once the ready line has arrived. After that a command is one write and one
 * answer line on the same descriptor.
 */
#include "sim_launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hex.h"

namespace bench {

namespace {

constexpr int kReadyTimeoutMs = 10000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sprelay-sim: %s\n", what.c_str());
  std::exit(2);
}

// One line from `fd`, waiting at most `timeout_ms`; empty on time-out.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) return {};
    // Reading single bytes leaves whatever follows the newline in the descriptor for the next
    // call.
    char c;
    if (read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

int connect_control(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  // The >= keeps room for the terminating NUL that is copied below.
  if (path.size() >= sizeof address.sun_path) die("control path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("cannot connect to " + path);
  return fd;
}

}  // namespace

Simulator::Simulator(const std::string& binary, int nodes) {
  char pattern[] = "/tmp/splink-bench-XXXXXX";  // mode 0700, as the simulator wants
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  control_dir_ = pattern;
  int out[2];
  if (pipe(out) != 0) die("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    std::string nodes_text = std::to_string(nodes);
    execl(binary.c_str(), binary.c_str(), "--nodes", nodes_text.c_str(), "--control",
          control_dir_.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this write end, a child that died early would not show as end of file,
  // and read_line would wait out its limit.
  close(out[1]);
  std::string line = read_line(out[0], kReadyTimeoutMs);
  close(out[0]);
  if (line.rfind("sprelay-sim ready", 0) != 0) die(binary + " did not become ready: " + line);
  control_fd_ = connect_control(control_dir_);
}

Simulator::~Simulator() {
  if (control_fd_ >= 0) close(control_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // rmdir removes only an empty directory, so it comes after the child has ended.
  rmdir(control_dir_.c_str());
}

std::string Simulator::command(const std::string& line) {
  std::string request = line + "\n";
  if (write(control_fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    die("control write failed");
  std::string answer = read_line(control_fd_, kReadyTimeoutMs);
  if (answer.rfind("ok", 0) != 0) die("\"" + line + "\" answered \"" + answer + "\"");
  // "ok 12" gives "12"; a bare "ok" gives an empty string.
  return answer.size() > 3 ? answer.substr(3) : std::string();
}

std::string hex_bytes(const unsigned char* bytes, int count) {
  return sptools::to_hex({bytes, static_cast<size_t>(count)});
}

}  // namespace bench
