/*
 * Starts child processes for the tests, watches and ends them, and attaches the test itself to the
 * shared segment. The simulator is forked with its standard output on a pipe, proves itself by a
 * first line naming its own pid, and is then reached through a private control directory. Ending a
 * process means a signal followed by reaping, and a pid is dropped once reaped, so that a number
 * the system may reuse is not signalled later. The polling helpers test their condition before
 * their deadline, so even a zero limit gets one look.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "ctl_client.h"

namespace splink::support {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReadyLimit(10000);
constexpr milliseconds kStopLimit(5000);
constexpr milliseconds kAnswerLimit(5000);
constexpr char kReadyPrefix[] = "sprelay-sim ready pid=";

std::string make_control_dir() {
  // Inside the run's own directory (a tmpfs the namespace script removes),
  // so that nothing is left behind even when a test is killed.
  const char* base = std::getenv("SPRELAY_SIM_CONTROL");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so after it succeeds this string holds the directory's real
  // name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sim-XXXXXX";
  // mkdtemp makes it mode 0700, as the simulator wants.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

[[noreturn]] void exec_simulator(const std::string& binary, const std::vector<std::string>& args,
                                 int stdout_fd) {
  // The copy made by dup2 lacks the close-on-exec flag, so standard output survives execv while
  // both original pipe ends close.
  dup2(stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  // _exit keeps the child from running the exit handlers it inherited from the test program.
  _exit(127);
}

pid_t spawn(const std::string& binary, const std::vector<std::string>& args, int* stdout_read) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) exec_simulator(binary, args, pipe_fds[1]);
  // While the parent held a write end, its reads would never see end of file, even after the child
  // had ended.
  close(pipe_fds[1]);
  *stdout_read = pipe_fds[0];
  return child;
}

// The child's first line of standard output, up to `limit`.
std::string read_line(int fd, milliseconds limit) {
  std::string line;
  Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) continue;
    char c;
    // Reads byte by byte up to the newline. A child that dies closes the pipe, read returns 0, and
    // the wait ends early with what had arrived.
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reaps `child` within `limit`: its exit status, -1 for a signal, -2 when
// it is still running.
int reap_within(pid_t child, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return exit_status_of(status);
    // Nothing left to reap under this pid, so no status can be had; it is reported like an
    // abnormal end.
    if (done < 0 && errno == ECHILD) return -1;
    if (Clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace

// An early return leaves ready_ false, and pid_ stays -1 unless the fork succeeded, so the other
// methods can be called on any outcome.
SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& binary) {
  if (!in_private_namespace()) return;  // never the host's segment
  control_dir_ = make_control_dir();
  if (control_dir_.empty()) return;
  std::vector<std::string> full_args = {"--control", control_dir_};
  full_args.insert(full_args.end(), args.begin(), args.end());
  int stdout_fd = -1;
  pid_ = spawn(binary, full_args, &stdout_fd);
  if (pid_ < 0) return;
  ready_line_ = read_line(stdout_fd, kReadyLimit);
  close(stdout_fd);
  // A test for a prefix: with pid 42 the line must start with "sprelay-sim ready pid=42".
  ready_ = ready_line_.rfind(kReadyPrefix + std::to_string(pid_), 0) == 0;
}

SimProcess::~SimProcess() {
  stop();
  if (control_dir_.empty()) return;
  // A simulator that died cannot have removed its socket.
  unlink((control_dir_ + "/control.sock").c_str());
  rmdir(control_dir_.c_str());
}

// Returns -1 as well when there is no process, so a second stop(), or one after kill_hard(), does
// nothing.
int SimProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = reap_within(pid_, kStopLimit);
  if (status == -2) {
    kill_hard();
    return -1;
  }
  pid_ = -1;
  return status;
}

void SimProcess::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap_within(pid_, kStopLimit);
  pid_ = -1;
}

ControlReply SimProcess::command(const std::string& line) const {
  if (control_dir_.empty()) return {false, "no simulator was started"};
  sprelay::ControlReply reply = sprelay::send_control(control_dir_, line, kAnswerLimit);
  return {reply.ok, reply.text};
}

nlohmann::json SimProcess::stats() const {
  ControlReply reply = command("stats");
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object, so
  // the caller gets {}.
  nlohmann::json stats = nlohmann::json::parse(reply.text, nullptr, /*allow_exceptions=*/false);
  return reply.ok && stats.is_object() ? stats : nlohmann::json::object();
}

long long SimProcess::total(const std::string& counter) const {
  nlohmann::json all = stats();
  if (!all.is_object()) return 0;
  long long sum = 0;
  // A counter the stats lack counts as an empty list and sums to 0; [3, 4] gives 7.
  for (const nlohmann::json& value : all.value(counter, nlohmann::json::array())) {
    sum += value.get<long long>();
  }
  return sum;
}

int run_simulator_binary(const std::vector<std::string>& args, std::string& output,
                         const std::string& binary) {
  int stdout_fd = -1;
  pid_t child = spawn(binary, args, &stdout_fd);
  if (child < 0) return -1;
  output.clear();
  char chunk[256];
  // The output is drained before the wait, since a child that filled the pipe would block in write
  // and never exit.
  for (ssize_t count; (count = read(stdout_fd, chunk, sizeof(chunk))) > 0;) {
    output.append(chunk, static_cast<size_t>(count));
  }
  close(stdout_fd);
  return wait_for_child(child);
}

SegmentView::SegmentView() {
  if (!in_private_namespace()) return;
  // Size 0 and no flags look up an existing segment and never create one.
  int id = shmget(SPLINK_SHM_KEY, 0, 0);
  if (id < 0) return;
  void* address = shmat(id, nullptr, 0);
  if (address != reinterpret_cast<void*>(-1)) region_ = static_cast<SharedRegion*>(address);
}

SegmentView::~SegmentView() {
  if (region_ != nullptr) shmdt(region_);
}

bool lock_file_present() {
  struct stat info {};
  return stat(SPLINK_LOCK_PATH, &info) == 0;
}

bool remove_lock_file() { return unlink(SPLINK_LOCK_PATH) == 0; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

pid_t run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int result = body();
    // _exit does not flush stdio, so what the body printed would be lost without this.
    std::fflush(nullptr);
    _exit(result);
  }
  return child;
}

int wait_for_child(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return exit_status_of(status);
}

Children::~Children() {
  // Iterates over a copy, because kill_hard erases from running_.
  for (pid_t child : std::vector<pid_t>(running_)) kill_hard(child);
}

pid_t Children::spawn(const std::function<int()>& body) {
  pid_t child = run_in_child(body);
  // A failed fork gives -1, and kill(-1, SIGKILL) would hit every process the test may signal.
  if (child > 0) running_.push_back(child);
  return child;
}

int Children::wait(pid_t child, milliseconds limit) {
  int status = reap_within(child, limit);
  if (status == -2) {
    kill_hard(child);
    return -2;
  }
  std::erase(running_, child);
  return status;
}

int Children::wait_all(milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  int failed = 0;
  for (pid_t child : std::vector<pid_t>(running_)) {
    // One deadline serves all children: with a limit of 1000 ms, a first child that takes 700
    // leaves 300 for the next.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    failed += wait(child, std::max(left, milliseconds(0))) != 0;
  }
  return failed;
}

void Children::kill_hard(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::erase(running_, child);
}

bool Children::running(pid_t child) const {
  if (std::find(running_.begin(), running_.end(), child) == running_.end()) return false;
  // Zeroed first, since si_pid still being 0 after the call is what tells that the child has not
  // ended.
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by wait().
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace splink::support
