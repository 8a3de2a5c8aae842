#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#ifndef SPLINK_SIM_PATH
#error "SPLINK_SIM_PATH must name the sprelay-sim binary"
#endif

namespace splink::stress {

namespace {

std::string link_target(const char* path) {
  char target[128];
  ssize_t length = readlink(path, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace

bool in_private_namespace() {
  const char* marker = getenv("SPLINK_PRIVATE_NAMESPACE");
  if (!marker || std::strcmp(marker, "1") != 0) return false;
  // The wrapper leaves the process ids shared: init still sits in the
  // host's IPC namespace, where it can be read. In a PID namespace with a
  // fresh /proc (in_pid_namespace.sh) init is hidden; that script passes
  // the host's IPC namespace on instead.
  const char* passed = getenv("SPLINK_HOST_IPC_NS");
  std::string host = passed ? passed : link_target("/proc/1/ns/ipc");
  return host.empty() || host != link_target("/proc/self/ns/ipc");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool eventually(const std::function<bool()>& condition, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

namespace {

bool g_own_group = false;
// The simulator's control directory and socket, removed when the watchdog
// ends the test (only async-signal-safe calls there).
char g_control_dir[64];
char g_control_socket[96];

void on_watchdog_alarm(int) {
  static const char kMessage[] = "watchdog: the test ran too long; ending it and its processes\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  if (g_control_socket[0]) unlink(g_control_socket);
  if (g_control_dir[0]) rmdir(g_control_dir);
  if (g_own_group) kill(0, SIGKILL);  // this process included
  _exit(3);
}

void remember_control_dir(const std::string& dir) {
  std::snprintf(g_control_dir, sizeof g_control_dir, "%s", dir.c_str());
  std::snprintf(g_control_socket, sizeof g_control_socket, "%s/control.sock", dir.c_str());
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) {
  // Without a group of its own the test could only end itself.
  g_own_group = setpgid(0, 0) == 0 && getpgrp() == getpid();
  signal(SIGALRM, on_watchdog_alarm);
  alarm(static_cast<unsigned>(limit.count()));
}

Watchdog::~Watchdog() {
  alarm(0);
  signal(SIGALRM, SIG_DFL);
}

// --- the simulator ---------------------------------------------------------

namespace {

constexpr milliseconds kReadyLimit(10000);
constexpr milliseconds kStopLimit(5000);
constexpr int kControlTimeoutSeconds = 5;

// Reads from `fd` until a line starting with `prefix` came or `limit` passed.
bool read_ready_line(int fd, const std::string& prefix, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  std::string text;
  while (Clock::now() < deadline) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char chunk[256];
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count <= 0) return false;
    text.append(chunk, static_cast<size_t>(count));
    if (text.find(prefix) != std::string::npos && text.find('\n') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Reaps `child` within `limit`; false when it is still running.
bool reap_within(pid_t child, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

[[noreturn]] void exec_simulator(const std::vector<std::string>& args, int stdout_fd) {
  dup2(stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

bool send_line(int fd, const std::string& line) {
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t count = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

bool receive_line(int fd, std::string& line) {
  for (char c; read(fd, &c, 1) == 1;) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

int connect_control(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout = {kControlTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Simulator::Simulator(int nodes, const std::vector<std::string>& extra_args) {
  if (!in_private_namespace()) return;  // never the host's segment
  char dir_template[] = "/tmp/splink-stress-XXXXXX";
  if (!mkdtemp(dir_template)) return;
  control_dir_ = dir_template;
  remember_control_dir(control_dir_);
  std::vector<std::string> args = {SPLINK_SIM_PATH, "--nodes", std::to_string(nodes), "--control",
                                   control_dir_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) exec_simulator(args, pipe_fds[1]);
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (pid_ > 0) ready_ = read_ready_line(stdout_fd_, "sprelay-sim ready pid=", kReadyLimit);
}

Simulator::~Simulator() {
  stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (!control_dir_.empty()) {
    unlink((control_dir_ + "/control.sock").c_str());
    rmdir(control_dir_.c_str());
  }
}

void Simulator::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reap_within(pid_, kStopLimit)) kill_hard();
  pid_ = -1;
}

void Simulator::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap_within(pid_, kStopLimit);
  pid_ = -1;
}

ControlAnswer Simulator::command(const std::string& line) const {
  int fd = connect_control(control_dir_);
  if (fd < 0) return {false, "cannot connect to the control channel"};
  std::string answer;
  bool answered = send_line(fd, line + "\n") && receive_line(fd, answer);
  close(fd);
  if (!answered) return {false, "no answer"};
  if (answer.rfind("ok", 0) == 0) return {true, answer.size() > 3 ? answer.substr(3) : ""};
  return {false, answer};
}

nlohmann::json Simulator::stats() const {
  ControlAnswer answer = command("stats");
  if (!answer.ok) return nlohmann::json::object();
  return nlohmann::json::parse(answer.text, nullptr, false);
}

long long Simulator::total(const std::string& counter) const {
  nlohmann::json values = stats().value(counter, nlohmann::json::array());
  long long sum = 0;
  for (const nlohmann::json& value : values) sum += value.get<long long>();
  return sum;
}

// --- the segment and the lock file ------------------------------------------

SegmentView::SegmentView() {
  if (!in_private_namespace()) return;
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, 0);
  if (id < 0) return;
  void* address = shmat(id, nullptr, 0);
  if (address != reinterpret_cast<void*>(-1)) region_ = static_cast<SharedRegion*>(address);
}

SegmentView::~SegmentView() {
  if (region_) shmdt(region_);
}

bool lock_file_present() {
  struct stat info {};
  return stat(SPLINK_LOCK_PATH, &info) == 0;
}

bool remove_lock_file() { return unlink(SPLINK_LOCK_PATH) == 0; }

// --- child processes ----------------------------------------------------------

void FailureNotes::note(const char* format, ...) {
  int index = count.fetch_add(1);
  if (index >= kKept) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text[index], sizeof text[index], format, args);
  va_end(args);
}

std::string FailureNotes::summary() const {
  std::string lines;
  for (int i = 0; i < std::min(count.load(), kKept); ++i) lines += std::string(text[i]) + "\n";
  return lines;
}

Children::~Children() {
  for (pid_t child : std::vector<pid_t>(running_)) kill_hard(child);
}

pid_t Children::spawn(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int result = body();
    fflush(nullptr);
    _exit(result);
  }
  if (child > 0) running_.push_back(child);
  return child;
}

int Children::wait(pid_t child, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::erase(running_, child);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) {
      kill_hard(child);
      return -2;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

int Children::wait_all(milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  int failed = 0;
  for (pid_t child : std::vector<pid_t>(running_)) {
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
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by wait().
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// --- requests and events ------------------------------------------------------

namespace {

constexpr unsigned char kRequestType = 1;
constexpr unsigned char kEventType = 3;
constexpr unsigned char kEventCommand = 0x07;
constexpr unsigned char kNoiseCommand = 0x09;
constexpr unsigned char kCannedCommand = 0xC0;
constexpr unsigned char kCannedReplyType = 0x81;
constexpr unsigned char kMarker = 0x5A;
constexpr size_t kHeader = 6;
constexpr size_t kStatusByte = 4;
constexpr size_t kTagBytes = 4;

void put_u32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t get_u32(const unsigned char* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The bytes as one word of hex digits, as the control channel reads them.
std::string hex_of(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace

Bytes make_request(std::mt19937& random, uint32_t tag, const RequestShape& shape) {
  int command = std::uniform_int_distribution<int>(1, shape.max_command)(random);
  int data = std::uniform_int_distribution<int>(kTagBytes, shape.max_data)(random);
  Bytes message(kHeader + command + data);
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned char& b : message) b = static_cast<unsigned char>(byte(random));
  message[0] = kRequestType;
  message[1] = static_cast<unsigned char>(command);
  message[2] = static_cast<unsigned char>(data & 0xFF);
  message[3] = static_cast<unsigned char>(data >> 8);
  message[kStatusByte] =
      static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random));
  message[5] = 0;
  put_u32(&message[kHeader + command], tag);
  return message;
}

Bytes echo_of(const Bytes& request) {
  Bytes reply = request;
  reply[kStatusByte] = 0;
  return reply;
}

Bytes canned_request(int node, std::mt19937& random) {
  auto status = static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random));
  return {kRequestType, 2, 0, 0, status, 0, kCannedCommand, static_cast<unsigned char>(node)};
}

Bytes canned_reply(int node, size_t length) {
  Bytes reply(length);
  size_t data = length - kHeader - 2;
  reply[0] = kCannedReplyType;
  reply[1] = 2;
  reply[2] = static_cast<unsigned char>(data & 0xFF);
  reply[3] = static_cast<unsigned char>(data >> 8);
  reply[kHeader] = kCannedCommand;
  reply[kHeader + 1] = static_cast<unsigned char>(node);
  for (size_t i = kHeader + 2; i < length; ++i) {
    auto byte = static_cast<unsigned char>(i * 7 + node * 31 + 1);
    reply[i] = byte == kMarker ? static_cast<unsigned char>(~kMarker) : byte;
  }
  return reply;
}

std::string canned_command(int node, size_t length) {
  return "canned --node " + std::to_string(node) + " --command " +
         hex_of({kCannedCommand, static_cast<unsigned char>(node)}) + " --reply " +
         hex_of(canned_reply(node, length));
}

ExchangeResult exchange_expecting(int handle, int bufferKB, const Bytes& request,
                                  const Bytes& reply) {
  Bytes buffer(static_cast<size_t>(bufferKB) * 1024, kMarker);
  std::copy(request.begin(), request.end(), buffer.begin());
  ExchangeResult result;
  result.rc = SystemDataIO(handle, buffer.data(), 0);
  for (size_t i = 0; i < buffer.size(); ++i) {
    unsigned char expected = i < reply.size() ? reply[i] : kMarker;
    result.wrong_bytes += buffer[i] != expected;
  }
  return result;
}

Bytes make_event(int node, int seq) {
  size_t data = 5 + static_cast<size_t>(seq * 37 + node * 11) % 120;
  Bytes event(kHeader + 1 + data);
  event[0] = kEventType;
  event[1] = 1;
  event[2] = static_cast<unsigned char>(data);
  event[kHeader] = is_noise(seq) ? kNoiseCommand : kEventCommand;
  put_u32(&event[kHeader + 1], static_cast<uint32_t>(seq));
  event[kHeader + 5] = static_cast<unsigned char>(node);
  for (size_t i = kHeader + 6; i < event.size(); ++i) {
    event[i] = static_cast<unsigned char>(seq * 7 + node * 13 + i * 3);
  }
  return event;
}

std::string event_command(int node, const Bytes& event) {
  return "event --node " + std::to_string(node) + " " + hex_of(event);
}

int event_seq(const unsigned char* event) {
  if (event[0] != kEventType || event[1] != 1 || event[2] < 5) return -1;
  return static_cast<int>(get_u32(event + kHeader + 1));
}

int next_delivered_seq(int seq, bool filtering) {
  for (++seq; filtering && is_noise(seq); ++seq) {
  }
  return seq;
}

}  // namespace splink::stress
