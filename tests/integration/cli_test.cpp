// splinkctl against a segment it cannot trust: `send` hands the library a
// buffer large enough for any reply whatever BufferSize says, and `events`
// runs one after another on the same handle number leave no withdrawal
// pending (after a malformed ring event or a Ctrl-C), so the next run on
// that handle number really waits. `events` and `heartbeat` as services run
// them: each ends with its true reason, and neither goes silent when the
// relay service goes away or restarts under it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace splink::integration {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A slot-full event whose header claims 6 + 1 + 258 = 265 bytes.
std::string malformed_event_hex() {
  std::string hex = "03 01 02 01 00 00";
  for (int i = 6; i < SPLINK_RING_SLOT_SIZE; ++i) hex += " 5a";
  return hex;
}
const std::string kGoodEvent = "03 01 00 00 00 00 42";

struct CliRun {
  int exit_code = -1;
  double seconds = 0;
  Clock::time_point ended;
  std::string out, err;
};

// How a run is started: extra environment, splinkctl under default signal
// dispositions (as a shell or service manager may start it), and how long
// it may run before it is killed (a run that never ends fails the test
// instead of hanging it).
struct CliStart {
  std::vector<std::string> env;
  bool default_signals = false;
  std::chrono::seconds limit = 30s;
};

// In the run's own TMPDIR: pids repeat from one PID namespace to the next.
std::string scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string output_path(const char* stream) {
  return scratch_dir() + "/splinkctl-" + std::string(stream) + "-" + std::to_string(getpid());
}

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs splinkctl with `args`; `during(pid)` runs in this process while it
// does (posting events, sending SIGINT).
CliRun run_splinkctl(const std::vector<std::string>& args,
                     const std::function<void(pid_t)>& during = {}, const CliStart& start = {}) {
  std::string out_path = output_path("out"), err_path = output_path("err");
  auto started = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& entry : start.env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    if (start.default_signals) {
      argv = {const_cast<char*>("/usr/bin/env"), const_cast<char*>("--default-signal")};
    }
    argv.push_back(const_cast<char*>(SPLINKCTL_PATH));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (during) during(child);
  CliRun run;
  int status = 0;
  auto kill_at = started + start.limit;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= kill_at) {
      ADD_FAILURE() << "splinkctl still ran after " << start.limit.count() << " s: killed";
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.ended = Clock::now();
  run.seconds = std::chrono::duration<double>(run.ended - started).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

class CliEventsTest : public SimulatorTest {
 protected:
  // Waits until some handle on node 0 has a call in its wait.
  bool call_waiting() {
    return eventually(
        [&] {
          for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
            CallerRecord& record = segment().record(h);
            if (segment().load(record.EventWaiting) == 1 && segment().load(record.Node) == 0)
              return true;
          }
          return false;
        },
        10s);
  }

  // The running watch has printed that it dropped an event.
  static bool reported_lost() {
    return eventually(
        [] { return slurp(output_path("out")).find("\"kind\":\"lost\"") != std::string::npos; },
        10s);
  }

  // A run with nothing posted: it must wait out its whole --timeout and end
  // cleanly, and leave no withdrawal pending behind it.
  void expect_quiet_run_waits(const char* name) {
    SCOPED_TRACE(name);
    CliRun run = run_splinkctl({"--json", "events", "--node", "0", "--timeout", "2"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_GE(run.seconds, 1.9) << "ended before its --timeout:\n" << run.out;
    EXPECT_NE(run.out.find("\"reason\":\"timeout\""), std::string::npos) << run.out;
    expect_no_withdrawal_pending();
  }

  void expect_no_withdrawal_pending() {
    for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h)
      EXPECT_EQ(segment().load(segment().record(h).EventCancel), 0) << "handle " << h;
  }
};

TEST_F(CliEventsTest, MalformedEventIsReportedAndTheWatchGoesOn) {
  CliRun run = run_splinkctl({"--json", "events", "--node", "0", "--count", "1", "--timeout", "20"},
                             [&](pid_t) {
                               ASSERT_TRUE(call_waiting());
                               sim().ctl("event --node 0 " + malformed_event_hex());
                               ASSERT_TRUE(reported_lost());
                               sim().ctl("event --node 0 " + kGoodEvent);
                             });
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"kind\":\"lost\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"kind\":\"event\""), std::string::npos) << "the watch went on\n"
                                                                   << run.out;
  EXPECT_NE(run.out.find("\"reason\":\"count\""), std::string::npos) << run.out;
  expect_no_withdrawal_pending();
  for (const char* name : {"run 2", "run 3", "run 4"}) expect_quiet_run_waits(name);
}

TEST_F(CliEventsTest, CtrlCInEachPhaseLeavesNoWithdrawalForTheNextRun) {
  struct Phase {
    const char* name;
    std::function<void(pid_t)> during;
  } phases[] = {
      {"as the first wait is armed",
       [](pid_t pid) {
         std::this_thread::sleep_for(300ms);
         kill(pid, SIGINT);
       }},
      {"while waiting",
       [&](pid_t pid) {
         ASSERT_TRUE(call_waiting());
         kill(pid, SIGINT);
       }},
      {"right after a malformed event",
       [&](pid_t pid) {
         ASSERT_TRUE(call_waiting());
         sim().ctl("event --node 0 " + malformed_event_hex());
         ASSERT_TRUE(reported_lost());
         kill(pid, SIGINT);
       }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    CliRun run =
        run_splinkctl({"--json", "events", "--node", "0", "--timeout", "30"}, phase.during);
    EXPECT_LT(run.seconds, 25) << "the interrupt ended the run";
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 4) << run.exit_code << run.out << run.err;
    expect_no_withdrawal_pending();
    expect_quiet_run_waits("the run after it");
  }
}

// Another client can be named as the relay service by a hostile writer; its
// SIGUSR1 must not end a running splinkctl.
TEST_F(CliEventsTest, SigUsr1DoesNotEndTheCli) {
  CliRun run = run_splinkctl({"--json", "events", "--node", "0", "--timeout", "3"}, [&](pid_t pid) {
    ASSERT_TRUE(call_waiting());
    kill(pid, SIGUSR1);
  });
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"reason\":\"timeout\""), std::string::npos) << run.out;
}

// A canned reply of the largest length the exchange area holds.
class CliSendTest : public SimulatorTest {
 protected:
  std::vector<std::string> SimulatorArgs() override {
    std::string reply = "01 01 9f 10 00 00 10";  // 6 + 1 + 4255 = 4262 bytes
    for (int i = 7; i < SPLINK_MAX_REPLY_LENGTH; ++i) reply += " 77";
    std::ofstream(responses_) << R"({"replies": [{"command": "10", "reply": ")" << reply
                              << R"("}]})";
    return {"--nodes", "1", "--responses", responses_};
  }
  void TearDown() override {
    SimulatorTest::TearDown();
    unlink(responses_.c_str());
  }
  std::string responses_ =
      scratch_dir() + "/splink-largest-reply-" + std::to_string(getpid()) + ".json";
};

// A local process raises BufferSize to 32 KB while a 1-KB handle receives a
// 4262-byte reply: the library copies all of it, and the CLI's buffer holds it.
TEST_F(CliSendTest, RaisedBufferSizeCannotOverflowTheReplyBuffer) {
  std::atomic<bool> running{true};
  std::thread raiser([&] {
    while (running) {
      for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h)
        segment().store(segment().record(h).BufferSize, SPLINK_MAX_BUFFER_KB * 1024);
      std::this_thread::sleep_for(100us);
    }
  });
  CliRun run =
      run_splinkctl({"--json", "send", "--node", "0", "--buffer-kb", "1", "01 01 00 00 00 00 10"});
  running = false;
  raiser.join();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"rc_name\":\"RC_SUCCESS\""), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// events and heartbeat as long-running services.

// A datagram socket standing in for the service manager's NOTIFY_SOCKET:
// every message, with when it came.
class NotifyListener {
 public:
  NotifyListener() : path_(scratch_dir() + "/notify-" + std::to_string(getpid()) + ".sock") {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval pause{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    reader_ = std::thread([this] { read(); });
  }
  ~NotifyListener() {
    quit_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // Messages containing `word` that came after `since`.
  int count(const std::string& word, Clock::time_point since = {}) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [when, text] : messages_)
      n += when > since && text.find(word) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& message : messages_) text += message.second + " | ";
    return text;
  }

 private:
  void read() {
    char buffer[4096];
    while (!quit_) {
      ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
      if (length <= 0) continue;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(Clock::now(), std::string(buffer, static_cast<size_t>(length)));
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> messages_;
  std::thread reader_;
};

int occurrences(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A simulator the test stops, kills and starts again itself.
class CliServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
    start_sim();
  }

  void start_sim() {
    sim_.emplace(std::vector<std::string>{"--nodes", "1"});
    ASSERT_TRUE(sim_->ready()) << sim_->ready_line();
  }
  // As a relay service restart does: the old segment removed, a new one made.
  void restart_sim() {
    EXPECT_EQ(sim_->stop(), 0);
    start_sim();
  }

  // A call of node 0 is in its event wait.
  static bool call_waiting() {
    return eventually(
        [] {
          SegmentView segment;
          if (!segment.attached()) return false;
          for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
            const CallerRecord& record = segment.record(h);
            if (segment.load(record.EventWaiting) == 1 && segment.load(record.Node) == 0)
              return true;
          }
          return false;
        },
        10s);
  }
  static bool output_shows(const std::string& word, int times = 1) {
    return eventually([&] { return occurrences(slurp(output_path("out")), word) >= times; }, 15s);
  }

  std::optional<SimProcess> sim_;
};

const std::string kEndCount = "\"reason\":\"count\"";
const std::string kEndSignal = "\"reason\":\"signal\"";
const std::string kEndServiceLost = "\"reason\":\"service-lost\"";
const std::string kEventLine = "\"kind\":\"event\"";
const std::string kAliveLine = "\"kind\":\"alive\"";

// --count ends the watch soon after its last event, with or without
// --timeout; a signal before it is reported as the signal.
TEST_F(CliServiceTest, EventsEndsWithItsTrueReason) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool sigterm_after_event;
    bool default_signals;
    std::string reason;
  } cases[] = {
      {"--count 1, no --timeout", {"--count", "1"}, false, false, kEndCount},
      {"SIGTERM before --count 2", {"--count", "2"}, true, false, kEndSignal},
      {"SIGTERM before --count 2, default signals", {"--count", "2"}, true, true, kEndSignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--json", "events", "--node", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Clock::time_point printed;
    CliRun run = run_splinkctl(args,
                               [&](pid_t pid) {
                                 ASSERT_TRUE(call_waiting());
                                 sim_->ctl("event --node 0 " + kGoodEvent);
                                 ASSERT_TRUE(output_shows(kEventLine));
                                 printed = Clock::now();
                                 if (c.sigterm_after_event) kill(pid, SIGTERM);
                               },
                               {.env = {}, .default_signals = c.default_signals});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    // One look for the withdrawn wait to return, and the close.
    EXPECT_LT(std::chrono::duration<double>(run.ended - printed).count(), 8)
        << "the watch went on after it was done\n"
        << run.out;
  }
}

// A relay service that restarts or dies ends a watch with exit 5 (so that
// its unit restarts it) and leaves no lock file; a signal while the relay
// service is down stops it at once instead of withdrawing into a segment
// nobody serves.
TEST_F(CliServiceTest, LostRelayServiceEndsEventsAndHeartbeat) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string started;  // what shows that the watch runs
    std::function<void(CliServiceTest&, pid_t)> fault;
    int exit_code;
    std::string reason;
    bool default_signals = false;
  } cases[] = {
      {"events, relay restarts",
       {"events", "--node", "0"},
       "",
       [](CliServiceTest& t, pid_t) { t.restart_sim(); },
       5,
       kEndServiceLost},
      {"events, relay killed, then SIGINT",
       {"events", "--node", "0"},
       "",
       [](CliServiceTest& t, pid_t pid) {
         t.sim_->kill_hard();
         kill(pid, SIGINT);
       },
       5,
       kEndSignal},
      {"events, relay killed, then SIGINT, default signals",
       {"events", "--node", "0"},
       "",
       [](CliServiceTest& t, pid_t pid) {
         t.sim_->kill_hard();
         kill(pid, SIGINT);
       },
       5,
       kEndSignal,
       true},
      {"heartbeat, relay restarts",
       {"heartbeat", "--node", "0"},
       kAliveLine,
       [](CliServiceTest& t, pid_t) { t.restart_sim(); },
       5,
       kEndServiceLost},
      {"heartbeat, relay killed, default signals",
       {"heartbeat", "--node", "0"},
       kAliveLine,
       [](CliServiceTest& t, pid_t) { t.sim_->kill_hard(); },
       5,
       kEndServiceLost,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    start_sim();
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Clock::time_point fault_at;
    CliRun run =
        run_splinkctl(args,
                      [&](pid_t pid) {
                        ASSERT_TRUE(c.started.empty() ? call_waiting() : output_shows(c.started));
                        fault_at = Clock::now();
                        c.fault(*this, pid);
                      },
                      {.env = {}, .default_signals = c.default_signals});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    // Within a look or two of the fault, and the end of the beat's exchange.
    EXPECT_LT(std::chrono::duration<double>(run.ended - fault_at).count(), 10) << run.out;
    EXPECT_FALSE(support::lock_file_present()) << "the lock file was left behind";
  }
}

// The relay service dies while a beat polls for its answer, holding the
// lock: from then on the heartbeat prints no "alive" line, and it says that
// it waits for the library to give the lock back (a wait within the
// library's bounds, during which it keeps the watchdog fed rather than be
// killed holding the lock). A SIGTERM then ends it at once, saying that the
// lock file is left for recover.
TEST_F(CliServiceTest, HeartbeatGoesQuietWhenTheRelayServiceDiesMidBeat) {
  NotifyListener notify;
  ASSERT_TRUE(notify.bound());
  Clock::time_point died;
  int alive_before = 0;
  CliRun run = run_splinkctl({"--json", "heartbeat", "--node", "0"},
                             [&](pid_t pid) {
                               ASSERT_TRUE(output_shows(kAliveLine));
                               sim_->ctl("silent --node 0 on");
                               ASSERT_TRUE(eventually(support::lock_file_present, 10s))
                                   << "the next beat never began";
                               sim_->kill_hard();
                               died = Clock::now();
                               alive_before = occurrences(slurp(output_path("out")), kAliveLine);
                               // Past the point where a timer would have said "alive" and a tick
                               // would have pinged.
                               std::this_thread::sleep_for(6s);
                               kill(pid, SIGTERM);
                             },
                             {.env = {notify.env()}, .default_signals = false});
  EXPECT_EQ(run.exit_code, 5) << run.out << run.err;
  EXPECT_NE(run.out.find(kEndServiceLost), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"lock_left\":true"), std::string::npos) << run.out;
  EXPECT_LT(std::chrono::duration<double>(run.ended - died).count(), 10) << "SIGTERM ended it";
  EXPECT_EQ(occurrences(run.out, kAliveLine), alive_before) << "alive after the relay died:\n"
                                                            << run.out;
  // A build without libsystemd (the 32-bit one) says so and notifies nobody.
  bool notifies = (run.out + run.err).find("built without libsystemd") == std::string::npos;
  EXPECT_EQ(notify.count("READY=1") >= 1, notifies) << notify.all();
  EXPECT_NE(run.err.find("waiting for the library call in progress to give the lock file back"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(support::remove_lock_file()) << "the lock file it reported left behind";
}

}  // namespace
}  // namespace splink::integration
