// splinkctl against a segment it cannot trust: `send` hands the library a
// buffer large enough for any reply whatever BufferSize says, and `events`
// runs one after another on the same handle number leave no withdrawal
// pending (after a malformed ring event or a Ctrl-C), so the next run on
// that handle number really waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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
  std::string out, err;
};

std::string output_path(const char* stream) {
  return "/tmp/splinkctl-" + std::string(stream) + "-" + std::to_string(getpid());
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
                     const std::function<void(pid_t)>& during = {}) {
  std::string out_path = output_path("out"), err_path = output_path("err");
  auto started = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(SPLINKCTL_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SPLINKCTL_PATH, argv.data());
    _exit(127);
  }
  if (during) during(child);
  CliRun run;
  int status = 0;
  waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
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
  std::string responses_ = "/tmp/splink-largest-reply-" + std::to_string(getpid()) + ".json";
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

}  // namespace
}  // namespace splink::integration
