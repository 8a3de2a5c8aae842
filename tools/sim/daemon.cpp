#include "daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

#include "common/exit_codes.h"
#include "control_commands.h"
#include "control_socket.h"
#include "events.h"
#include "exchange.h"
#include "log.h"
#include "probe.h"
#include "protocol/relay_side.h"
#include "responses.h"
#include "sim_state.h"

namespace sprelay {

namespace {

constexpr const char* kLockDirectory = "/var/lock/subsys";

// How long the listener rests when accept() finds no descriptor to give:
// the waiting connection stays in the backlog and poll() would report it
// again at once, so without a rest the loop would spin.
constexpr std::chrono::milliseconds kAcceptRest{100};

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// SIGUSR1 (a request) and the stop signals are taken synchronously through
// a signalfd. They are blocked before the segment names this process, so no
// request can arrive while the default action would still kill it.
int open_signal_fd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

// The library's lock file lives here; the directory must exist for any
// client to take the lock, and be root's alone: whoever else may create or
// remove files in it holds every call off, or breaks the mutual exclusion.
// An empty string when it is fit; else why not.
std::string ensure_lock_directory() {
  mkdir("/var/lock", 0755);
  if (mkdir(kLockDirectory, 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "sprelay-sim: cannot create %s: %s\n", kLockDirectory,
                 std::strerror(errno));
  }
  std::string distrust = probe::describe_distrust(probe::directory_trust(kLockDirectory));
  if (distrust.empty()) return {};
  return std::string("the lock directory ") + kLockDirectory + " " + distrust +
         ": refused, the lock would exclude nobody (make it root's alone: chown root:root " +
         kLockDirectory + "; chmod 0755 " + kLockDirectory + ")";
}

struct Connection {
  int fd;
  std::string pending;
};

class Daemon {
 public:
  Daemon(const DaemonOptions& options, Segment& segment, int signal_fd)
      : options_(options), sim_(segment), signal_fd_(signal_fd) {}
  ~Daemon() {
    for (Connection& connection : connections_) close(connection.fd);
  }

  std::string start(ControlListener& listener);
  void run();

 private:
  void install_responses(const std::vector<CannedReply>& replies);
  void drain_signals();
  void accept_connections();
  void rest_listener();
  // False once the peer has closed or failed.
  bool serve(Connection& connection);
  std::vector<pollfd> poll_set() const;
  void serve_polled_connections(const std::vector<pollfd>& fds);

  const DaemonOptions& options_;
  SimState sim_;
  int signal_fd_;
  ControlListener* listener_ = nullptr;
  std::list<Connection> connections_;
  // False while the listener rests after running out of descriptors.
  bool listening_ = true;
  // Set when a shortage has been logged; cleared by the next accept.
  bool shortage_logged_ = false;
};

std::string Daemon::start(ControlListener& listener) {
  listener_ = &listener;
  if (!options_.responses_file.empty()) install_responses(load_responses(options_.responses_file));
  sim_.segment.bring_up(options_.nodes, getpid());
  if (options_.reset_autoclear_ms) {
    set_reset_autoclear(sim_, std::chrono::milliseconds(*options_.reset_autoclear_ms));
  }
  for (const std::string& command : options_.startup_commands) {
    ControlAnswer answer = run_command(sim_, command);
    if (!answer.ok) return "start-up command \"" + command + "\": " + answer.text;
    log_at(1, "start-up: %s", answer.text.c_str());
  }
  return {};
}

// Entries for every node first, so an entry for one node wins wherever it
// stands in the file.
void Daemon::install_responses(const std::vector<CannedReply>& replies) {
  for (const CannedReply& canned : replies) {
    if (!canned.node) {
      for (NodeSim& node : sim_.nodes) node.model.add_canned(canned);
    }
  }
  for (const CannedReply& canned : replies) {
    if (canned.node) sim_.nodes[*canned.node].model.add_canned(canned);
  }
}

void Daemon::drain_signals() {
  signalfd_siginfo info;
  while (read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    if (info.ssi_signo == SIGUSR1) {
      handle_request(sim_);
    } else {
      log_at(1, "signal %u: stopping", info.ssi_signo);
      sim_.stop_requested = true;
    }
  }
}

void Daemon::accept_connections() {
  int fd;
  while ((fd = listener_->accept_connection()) >= 0) {
    connections_.push_back({fd, {}});
    shortage_logged_ = false;
  }
  if (out_of_descriptors(errno)) rest_listener();
}

// Stops polling the listener for a while; the connections already accepted
// are served meanwhile, and closing them frees descriptors.
void Daemon::rest_listener() {
  if (!shortage_logged_) {
    log_at(0, "control channel: cannot accept a connection (%s); retrying every %lld ms",
           std::strerror(errno), static_cast<long long>(kAcceptRest.count()));
    shortage_logged_ = true;
  }
  listening_ = false;
  sim_.scheduler.after(kAcceptRest, [this] { listening_ = true; });
}

// Answers are short; a peer that does not read them is dropped.
bool send_answer(int fd, const ControlAnswer& answer) {
  std::string line = answer.line();
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

ControlAnswer line_too_long() {
  return {false, "line too long (at most " + std::to_string(kMaxControlLine) + " characters)"};
}

bool Daemon::serve(Connection& connection) {
  char chunk[4096];
  ssize_t count = read(connection.fd, chunk, sizeof(chunk));
  if (count < 0) return errno == EAGAIN || errno == EINTR;
  if (count == 0) {
    // A last command without its newline, then a half-close: still answered.
    if (!connection.pending.empty())
      send_answer(connection.fd, run_command(sim_, connection.pending));
    return false;
  }
  connection.pending.append(chunk, static_cast<size_t>(count));
  for (size_t end; (end = connection.pending.find('\n')) != std::string::npos;) {
    if (end > kMaxControlLine) break;
    std::string line = connection.pending.substr(0, end);
    connection.pending.erase(0, end + 1);
    if (!send_answer(connection.fd, run_command(sim_, line))) return false;
  }
  if (connection.pending.size() <= kMaxControlLine) return true;
  send_answer(connection.fd, line_too_long());
  return false;
}

std::vector<pollfd> Daemon::poll_set() const {
  short listener_events = listening_ ? POLLIN : 0;
  std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}, {listener_->fd(), listener_events, 0}};
  for (const Connection& connection : connections_) fds.push_back({connection.fd, POLLIN, 0});
  return fds;
}

void Daemon::serve_polled_connections(const std::vector<pollfd>& fds) {
  size_t index = 2;  // after the signalfd and the listener, as poll_set() builds it
  for (auto connection = connections_.begin(); connection != connections_.end(); ++index) {
    bool keep = fds[index].revents == 0 || serve(*connection);
    if (keep) {
      ++connection;
      continue;
    }
    close(connection->fd);
    connection = connections_.erase(connection);
  }
}

void Daemon::run() {
  while (!sim_.stop_requested) {
    std::vector<pollfd> fds = poll_set();
    if (poll(fds.data(), fds.size(), sim_.scheduler.poll_timeout_ms()) < 0 && errno != EINTR) {
      std::perror("sprelay-sim: poll");
      return;
    }
    if (fds[0].revents) drain_signals();
    serve_polled_connections(fds);
    // Accepted only now: fds holds entries for the connections polled above.
    if (listening_ && (fds[1].revents & POLLIN)) accept_connections();
    sim_.scheduler.run_due();
  }
}

// What went wrong writing the pid file, or empty.
std::string write_pid_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return "cannot write the pid file " + path + ": " + std::strerror(errno);
  bool written = std::fprintf(file, "%d\n", getpid()) > 0;
  if (std::fclose(file) != 0 || !written) {
    unlink(path.c_str());
    return "cannot write the pid file " + path + ": " + std::strerror(errno);
  }
  return {};
}

// Why the simulator must not take the segment over, or empty: a live process
// named by ServicePid is another relay service, whose clients would lose
// their segment.
std::string live_service_problem(const Segment& segment, bool takeover) {
  int pid = segment.service_pid();
  if (segment.created() || takeover || pid <= 0 || pid == getpid()) return {};
  if (kill(pid, 0) != 0 && errno == ESRCH) return {};
  return "the segment is in use: its ServicePid " + std::to_string(pid) +
         " is a live process (another relay service?). Stop it first, or give --takeover to "
         "take the segment over on purpose";
}

// Why the simulator must not adopt the segment, or empty: one that another
// user owns or created, since that user may remove it (IPC_RMID) from under
// the simulator and its clients at any time.
std::string foreign_owner_problem(const Segment& segment, bool takeover) {
  if (segment.created()) return {};
  uid_t owner = 0, creator = 0;
  if (!segment.owners(owner, creator)) {
    return std::string("cannot read the segment's owner (IPC_STAT): ") + std::strerror(errno);
  }
  uid_t self = geteuid();
  if (owner == self && creator == self) return {};
  std::string whose = "the segment belongs to uid " + std::to_string(owner) + " (created by uid " +
                      std::to_string(creator) + "), not to this simulator's uid " +
                      std::to_string(self);
  if (takeover) {
    log_at(0, "%s; taking it over (--takeover): that user can still remove it", whose.c_str());
    return {};
  }
  char key[16];
  std::snprintf(key, sizeof key, "0x%x", SPLINK_SHM_KEY);
  return whose + ": that user could remove it from under the simulator. Remove it (ipcrm -M " +
         key + ") or give --takeover to serve it anyway";
}

// The status of a request that was still unanswered when the service
// stopped: a plain failure (not 21 or 22, after which the library pauses).
constexpr int32_t kStoppedStatus = 1;
constexpr int kStoppingLooks = 20;
constexpr useconds_t kStoppingLookMicroseconds = 5000;

// A request held back (a delay fault) or left silent would keep its caller
// polling for an answer for up to 450 s with the lock file held, stalling
// every client of the server: a service that stops answers it as failed. The
// library then retries against a segment that reports no SP, without the lock.
void fail_outstanding_request(SharedRegion& region) {
  int32_t handle = sptools::load(region.CurrentHandle);
  if (!sptools::is_offered_handle(handle) || sptools::load(region.IoComplete) != 0) return;
  log_at(1, "stopping: the request of handle %d is answered as failed", handle);
  sptools::leave_answer(region, handle, kStoppedStatus, {}, 0);
}

// At exit: the segment is withdrawn only while it is still ours, and removed
// only when it is ours to remove.
void release_segment(Segment& segment, bool keep) {
  int pid = segment.service_pid();
  bool ours = pid == getpid() || (segment.created() && pid <= 0);  // <= 0: never brought up
  if (!ours) {
    log_at(1, "another process took the segment over; leaving it alone");
    return;
  }
  segment.withdraw();
  // A caller that passed its readiness wait before the withdrawal may still
  // place a request now: answer those too for a moment, until the library
  // finds no process to signal and gives up at once by itself.
  for (int look = 0; look < kStoppingLooks; ++look) {
    fail_outstanding_request(segment.region());
    usleep(kStoppingLookMicroseconds);
  }
  if (!keep) segment.remove();
}

}  // namespace

int run_daemon(const DaemonOptions& options) {
  int signal_fd = open_signal_fd();
  if (signal_fd < 0) {
    std::perror("sprelay-sim: signalfd");
    return sptools::kExitCannotStart;
  }
  ControlListener listener;
  std::string dir = options.control_dir.empty() ? default_control_dir() : options.control_dir;
  if (std::string problem = listener.open(dir); !problem.empty()) {
    std::fprintf(stderr, "sprelay-sim: control channel: %s\n", problem.c_str());
    return sptools::kExitCannotStart;
  }
  if (std::string problem = ensure_lock_directory(); !problem.empty()) {
    std::fprintf(stderr, "sprelay-sim: %s\n", problem.c_str());
    close(signal_fd);
    return sptools::kExitCannotStart;
  }
  std::unique_ptr<Segment> segment;
  try {
    segment = std::make_unique<Segment>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sprelay-sim: cannot obtain the segment: %s\n", error.what());
    close(signal_fd);
    return sptools::kExitCannotStart;
  }
  std::string refusal = foreign_owner_problem(*segment, options.takeover);
  if (refusal.empty()) refusal = live_service_problem(*segment, options.takeover);
  if (!refusal.empty()) {
    std::fprintf(stderr, "sprelay-sim: %s\n", refusal.c_str());
    close(signal_fd);
    return sptools::kExitCannotStart;
  }
  int status = sptools::kExitOk;
  bool pid_file_written = false;
  {
    Daemon daemon(options, *segment, signal_fd);
    std::string problem;
    try {
      problem = daemon.start(listener);
    } catch (const std::exception& error) {
      problem = error.what();
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "sprelay-sim: %s\n", problem.c_str());
      status = sptools::kExitUsage;
    } else if (!options.pid_file.empty() && !(problem = write_pid_file(options.pid_file)).empty()) {
      std::fprintf(stderr, "sprelay-sim: %s\n", problem.c_str());
      status = sptools::kExitCannotStart;
    } else {
      pid_file_written = !options.pid_file.empty();
      std::printf("sprelay-sim ready pid=%d nodes=%d\n", getpid(), options.nodes);
      std::fflush(stdout);
      daemon.run();
    }
  }
  release_segment(*segment, options.keep_segment);
  if (pid_file_written) unlink(options.pid_file.c_str());
  close(signal_fd);
  return status;
}

}  // namespace sprelay
