/*
 * Runs the simulator binary as a child process, talks to it over a Unix control socket and
 * attaches the shared memory segment for the tests to look at. Construction makes a private
 * directory, forks and executes the binary, then waits for a first output line that must carry the
 * child's own pid. Commands rely on that directory and stopping relies on that pid. Each command
 * opens its own connection, sends one line and reads one line back. Stopping reaps the child and
 * forgets its pid, so the stop in the destructor does nothing after an explicit one.
 */
#include "sim_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace splink::integration {

namespace {

constexpr int kReadyTimeoutMs = 5000;

std::string make_control_dir() {
  char pattern[] = "/tmp/splink-it-XXXXXX";  // mkdtemp makes it mode 0700
  if (mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

// Runs in the forked child and does not return. If execv fails, _exit ends the child with 127
// without running the exit handlers inherited from the test process.
[[noreturn]] void exec_simulator(const std::vector<std::string>& args, int stdout_fd) {
  dup2(stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  std::string program = SPRELAY_SIM_PATH;
  argv.push_back(program.data());
  // argv keeps pointers into these strings, so they must stay in place until execv.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Reads the child's standard output up to the first newline or time-out.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is looked at again even when the child prints
    // nothing.
    if (poll(&entry, 1, 50) <= 0) continue;
    char c;
    // End of file also stops the loop, so a child that dies early does not use up the whole
    // time-out.
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

pid_t spawn(const std::vector<std::string>& args, int* stdout_read) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    exec_simulator(args, pipe_fds[1]);
  }
  // The parent must give up its copy of the write end, or a reader would never see end of file
  // once the child has exited.
  close(pipe_fds[1]);
  *stdout_read = pipe_fds[0];
  return child;
}

int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int connect_to(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  control_dir_ = make_control_dir();
  std::vector<std::string> full_args = {"--control", control_dir_};
  full_args.insert(full_args.end(), args.begin(), args.end());
  int stdout_fd = -1;
  pid_ = spawn(full_args, &stdout_fd);
  if (pid_ < 0) return;
  ready_line_ = read_line(stdout_fd, kReadyTimeoutMs);
  close(stdout_fd);
  // rfind from position 0 is a prefix test: for a child with pid 4711 the line must start with
  // "sprelay-sim ready pid=4711".
  ready_ = ready_line_.rfind("sprelay-sim ready pid=" + std::to_string(pid_), 0) == 0;
}

SimProcess::~SimProcess() {
  stop();
  // A simulator that died cannot have removed its socket.
  unlink((control_dir_ + "/control.sock").c_str());
  rmdir(control_dir_.c_str());
}

int SimProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // The pid is free for reuse once reaped, so a second stop must not signal it.
  pid_ = -1;
  return exit_status_of(status);
}

ControlReply SimProcess::command(const std::string& line) const {
  int fd = connect_to(control_dir_);
  if (fd < 0) return {false, "cannot connect to the simulator"};
  std::string request = line + "\n";
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    for (char c; read(fd, &c, 1) == 1 && c != '\n';) answer.push_back(c);
  }
  close(fd);
  // The first word decides: "ok pong" gives true and "pong", "error x" gives false and "x".
  if (answer == "ok") return {true, {}};
  if (answer.rfind("ok ", 0) == 0) return {true, answer.substr(3)};
  if (answer.rfind("error ", 0) == 0) return {false, answer.substr(6)};
  return {false, "unexpected answer: " + answer};
}

std::string SimProcess::ctl(const std::string& line) const {
  ControlReply reply = command(line);
  EXPECT_TRUE(reply.ok) << line << ": " << reply.text;
  return reply.text;
}

nlohmann::json SimProcess::stats() const {
  return nlohmann::json::parse(ctl("stats"), nullptr, /*allow_exceptions=*/false);
}

int run_simulator_binary(const std::vector<std::string>& args, std::string& output) {
  int stdout_fd = -1;
  pid_t child = spawn(args, &stdout_fd);
  if (child < 0) return -1;
  output.clear();
  char chunk[256];
  for (ssize_t count; (count = read(stdout_fd, chunk, sizeof(chunk))) > 0;) {
    output.append(chunk, static_cast<size_t>(count));
  }
  close(stdout_fd);
  return wait_for_child(child);
}

pid_t run_in_child(const std::function<int()>& body) {
  pid_t child = fork();
  // _exit keeps the child from running the test program's exit handlers. Only the low 8 bits of
  // the result reach the parent, so -1 arrives as 255.
  if (child == 0) _exit(body());
  return child;
}

int wait_for_child(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return exit_status_of(status);
}

SegmentView::SegmentView() {
  int id = shmget(SPLINK_SHM_KEY, 0, 0);
  if (id < 0) return;
  void* address = shmat(id, nullptr, 0);
  if (address != reinterpret_cast<void*>(-1)) region_ = static_cast<SharedRegion*>(address);
}

SegmentView::~SegmentView() {
  if (region_ != nullptr) shmdt(region_);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool in_private_namespace() {
  const char* marker = std::getenv("SPLINK_PRIVATE_NAMESPACE");
  if (marker == nullptr || std::string(marker) != "1") return false;
  // Where the first process's namespace can be read, ours must differ.
  char own[64] = {}, first[64] = {};
  // readlink adds no terminator; the zeroed arrays and the size reduced by one supply it.
  if (readlink("/proc/self/ns/ipc", own, sizeof(own) - 1) < 0) return true;
  if (readlink("/proc/1/ns/ipc", first, sizeof(first) - 1) < 0) return true;
  return std::strcmp(own, first) != 0;
}

}  // namespace splink::integration
