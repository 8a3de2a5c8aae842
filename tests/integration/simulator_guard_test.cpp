// The simulator as a newcomer meets it: it never takes over or removes a
// segment a live relay service uses, nor adopts one another user owns, its
// control channel carries the largest reply and answers a last line without
// newline, rests rather than spins when it runs out of descriptors, and its
// start-up refuses a pid file it cannot write and the values ctl refuses.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "messages.h"
#include "sim_fixture.h"

namespace splink::integration {
namespace {

struct SimRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the simulator binary to its end, with both its outputs. A simulator
// that starts serving where it should have refused is ended by SIGALRM
// (which survives exec) rather than hanging the test.
SimRun run_sim(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    alarm(10);
    std::vector<char*> argv = {const_cast<char*>(SPRELAY_SIM_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SPRELAY_SIM_PATH, argv.data());
    _exit(127);
  }
  // With the parent's write ends closed, the reads below end when the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  SimRun run;
  char chunk[512];
  for (ssize_t n; (n = read(out_pipe[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, n);
  for (ssize_t n; (n = read(err_pipe[0], chunk, sizeof chunk)) > 0;) run.err.append(chunk, n);
  close(out_pipe[0]);
  close(err_pipe[0]);
  run.status = wait_for_child(child);
  return run;
}

std::string fresh_control_dir() {
  char dir[] = "/tmp/splink-it-guard-XXXXXX";
  return mkdtemp(dir) != nullptr ? dir : "";
}

// Asks with size 0 and without IPC_CREAT, so looking never creates the segment.
bool segment_exists() { return shmget(SPLINK_SHM_KEY, 0, 0) >= 0; }

constexpr uid_t kOtherUser = 65534;  // nobody

// Creates the segment as another user would: in a child that has become
// kOtherUser. False when this run cannot switch to that user.
bool create_segment_as_other_user() {
  pid_t child = fork();
  if (child == 0) {
    // The group changes first, because a process that has given up root's user id may no longer
    // change its group.
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      _exit(2);
    // IPC_EXCL makes the call fail if a segment is already there, so success means that the other
    // user really is its creator.
    _exit(shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1);
  }
  return wait_for_child(child) == 0;
}

// A connection to the simulator's control socket; non-blocking when asked,
// so that a full backlog does not stall the test. -1 when refused.
int connect_control(const std::string& dir, bool non_blocking = false) {
  int fd = socket(AF_UNIX, SOCK_STREAM | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/control.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // On a full backlog a non-blocking connect to a Unix socket fails at once with EAGAIN, which
  // ends in -1 like a refusal.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// One command over an open connection, and its answer line.
std::string exchange_line(int fd, const std::string& command) {
  // Reads no further than the newline and leaves the connection open, so the caller can send more
  // commands over it.
  std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

int open_descriptors(pid_t pid) {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// User and system CPU time of `pid` in clock ticks (/proc/PID/stat fields
// 14 and 15, counted after the command name).
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search is for the last one. Adding 2 passes it and the space after it, which leaves field
  // 3 at the front.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  // Drops the eleven fields 3 to 13, so the next two read are 14 and 15.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

using SimulatorGuardTest = SimulatorTest;

// The fixture's simulator serves three nodes when a second one asks for the same segment with one
// node. The second must exit with 9, and a ServicePid and SpCount still at the first one's values
// show that it wrote neither.
TEST_F(SimulatorGuardTest, SecondSimulatorRefusesTheLiveSegmentAndLeavesItIntact) {
  std::string dir = fresh_control_dir();
  SimRun second = run_sim({"--control", dir, "--nodes", "1"});
  EXPECT_EQ(second.status, 9);
  EXPECT_EQ(second.out, "") << "no ready line";
  EXPECT_NE(second.err.find("ServicePid " + std::to_string(sim().pid()) + " is a live process"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("--takeover"), std::string::npos) << second.err;
  EXPECT_EQ(segment().load(segment().region().ServicePid), sim().pid());
  EXPECT_EQ(segment().load(segment().region().SpCount), 3);
  EXPECT_EQ(sim().ctl("ping"), "pong");
  rmdir(dir.c_str());
}

// Both simulators run at once here, each with its own control directory. The fixture's view stays
// attached to the same memory throughout, so it sees SpCount go from 3 to 1 on the takeover and to
// 0 when the second one stops.
TEST_F(SimulatorGuardTest, TakeoverServesTheSegmentAndLeavesItInPlaceAtExit) {
  {
    SimProcess second({"--takeover", "--nodes", "1"});
    ASSERT_TRUE(second.ready()) << second.ready_line();
    EXPECT_EQ(segment().load(segment().region().ServicePid), second.pid());
    EXPECT_EQ(segment().load(segment().region().SpCount), 1);
    EXPECT_EQ(second.stop(), 0);
  }
  EXPECT_TRUE(segment_exists()) << "a segment it did not create is never removed";
  EXPECT_EQ(segment().load(segment().region().SpCount), 0) << "withdrawn: it served it last";
}

TEST_F(SimulatorGuardTest, ControlLineCarriesTheLargestCannedReply) {
  // The message puts 7 bytes around its data, so this amount of data gives exactly the largest
  // reply; the next line checks the sum.
  Bytes reply = make_message(0x05, {0x01}, Bytes(SPLINK_MAX_REPLY_LENGTH - 7, 0xAB), 0);
  ASSERT_EQ(reply.size(), SPLINK_MAX_REPLY_LENGTH);
  std::string hex;
  for (uint8_t byte : reply) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  // Node 15 lies beyond the three nodes served, yet a canned reply for it is accepted.
  EXPECT_EQ(sim().ctl("canned --node 15 --command 01 --reply " + hex + " --status 0"),
            "node 15: canned reply for 01");
  // Through the ctl subcommand as well.
  std::vector<std::string> args = {"ctl",       "--control", sim().control_dir(), "canned",
                                   "--command", "01",        "--reply",           hex};
  SimRun run = run_sim(args);
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(SimulatorGuardTest, OverlongLineIsAnsweredLineTooLong) {
  // "event " is 6 characters, so the line has 16406, above the 16384 named in the answer.
  std::string line = "event " + std::string(16400, 'a');
  // Uses command() because ctl() would fail the test on the refusal that is expected here.
  ControlReply reply = sim().command(line);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "line too long (at most 16384 characters)");
  SimRun run = run_sim({"ctl", "--control", sim().control_dir(), "event", std::string(16400, 'a')});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line too long"), std::string::npos) << run.err;
  EXPECT_EQ(sim().ctl("ping"), "pong") << "the simulator serves on";
}

TEST_F(SimulatorGuardTest, LastCommandWithoutNewlineBeforeHalfCloseIsAnswered) {
  // The socket is handled directly because the test must close one direction only and then read
  // two answers, which command() does not do.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = sim().control_dir() + "/control.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The 10 bytes hold a single newline, which ends "stats"; "ping" is ended only by the shutdown
  // that follows.
  ASSERT_EQ(write(fd, "stats\nping", 10), 10);
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  std::string answers;
  char chunk[4096];
  // Reads to end of file, so the simulator must also close its side after the last answer for the
  // loop to finish.
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) answers.append(chunk, n);
  close(fd);
  ASSERT_NE(answers.find('\n'), std::string::npos);
  // The first line is the answer to "stats" and its content does not matter; the rest must be
  // exactly the answer to "ping".
  EXPECT_EQ(answers.substr(answers.find('\n') + 1), "ok pong\n");
}

TEST_F(SimulatorGuardTest, DeclaredResetIsClearedByDefault) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("fail --node 0 --status 3 --count 5");
  Bytes request = make_message(0x21, {0x07}, {1, 2, 3}, 0);
  // As large as the library may write: SPLINK_MAX_REPLY_LENGTH bytes.
  Bytes buffer(SPLINK_MAX_REPLY_LENGTH, 0);
  std::copy(request.begin(), request.end(), buffer.begin());
  EXPECT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_TIMEOUT) << "five failures";
  EXPECT_EQ(segment().load(segment().region().ResetInProgress), 1) << "declared by the library";
  // No reset-autoclear command was sent, so the clearing comes from the simulator's default. It
  // happens in another process, hence the polling.
  EXPECT_TRUE(eventually([&] { return segment().load(segment().region().ResetInProgress) == 0; },
                         std::chrono::seconds(3)));
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

// Starts no simulator, so each test sets the state of the segment before one comes up. A test that
// puts files into dir_ must delete them itself, since rmdir removes only an empty directory.
class SimulatorStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_private_namespace());
    dir_ = fresh_control_dir();
  }
  void TearDown() override { rmdir(dir_.c_str()); }
  std::string dir_;
};

TEST_F(SimulatorStartUpTest, SegmentFoundAllZeroIsServedAndRemoved) {
  // As a client leaves it that came before any relay service: all zero.
  // Nobody else would ever remove it.
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | 0666);
  // The kernel fills a new segment with zeros, so creating it is enough to get the state the test
  // needs.
  ASSERT_GE(id, 0);
  {
    SimProcess sim({"--nodes", "1"});
    ASSERT_TRUE(sim.ready()) << sim.ready_line();
    EXPECT_EQ(sim.stop(), 0);
  }
  EXPECT_LT(shmget(SPLINK_SHM_KEY, 0, 0), 0) << "the client's empty segment is gone";
}

// The counterpart of the all-zero case: the second simulator gets no --keep-segment, yet must
// leave the segment because an earlier service has filled it.
TEST_F(SimulatorStartUpTest, SegmentKeptByAnEarlierServiceIsServedButNotRemoved) {
  {
    SimProcess first({"--nodes", "1", "--keep-segment"});
    ASSERT_TRUE(first.ready()) << first.ready_line();
    EXPECT_EQ(first.stop(), 0);
  }
  int id = shmget(SPLINK_SHM_KEY, 0, 0);
  ASSERT_GE(id, 0) << "kept";
  {
    SimProcess sim({"--nodes", "1"});
    ASSERT_TRUE(sim.ready()) << sim.ready_line();
    EXPECT_EQ(sim.stop(), 0);
  }
  // Comparing ids rather than mere existence rules out a segment that was removed and created
  // anew.
  EXPECT_EQ(shmget(SPLINK_SHM_KEY, 0, 0), id) << "filled by a relay service before: left";
  // No simulator will remove this segment, so the test does; otherwise the tests after it would
  // find it.
  shmctl(id, IPC_RMID, nullptr);
}

TEST_F(SimulatorStartUpTest, SegmentOfAnotherUserIsRefusedUnlessTakenOver) {
  // Becoming another user needs privileges that an ordinary run lacks, so the test is then skipped
  // instead of failed.
  if (!create_segment_as_other_user()) GTEST_SKIP() << "cannot switch to uid " << kOtherUser;
  int id = shmget(SPLINK_SHM_KEY, 0, 0);
  ASSERT_GE(id, 0);
  SimRun refused = run_sim({"--control", dir_, "--nodes", "1"});
  EXPECT_EQ(refused.status, 9);
  EXPECT_EQ(refused.out, "") << "no ready line";
  EXPECT_NE(refused.err.find("the segment belongs to uid 65534 (created by uid 65534), not to "
                             "this simulator's uid " +
                             std::to_string(geteuid())),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--takeover"), std::string::npos) << refused.err;
  {
    // Attaches only for this block. ServicePid is still 0, as in any new segment, so the refused
    // simulator did not enter its pid.
    SegmentView untouched;
    ASSERT_TRUE(untouched.attached());
    EXPECT_EQ(untouched.load(untouched.region().ServicePid), 0) << "not brought up";
  }
  {
    SimProcess taken({"--takeover", "--nodes", "1"});
    ASSERT_TRUE(taken.ready()) << taken.ready_line();
    EXPECT_EQ(taken.ctl("ping"), "pong");
    EXPECT_EQ(taken.stop(), 0);
  }
  EXPECT_EQ(shmget(SPLINK_SHM_KEY, 0, 0), id) << "not its segment: left in place";
  shmctl(id, IPC_RMID, nullptr);
}

TEST_F(SimulatorStartUpTest, OutOfDescriptorsTheListenerRestsAndServesOnAfterwards) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.ready_line();
  int held = connect_control(sim.control_dir());
  ASSERT_GE(held, 0);
  // connect succeeds as soon as the kernel has queued the connection. Only an answer proves that
  // the simulator accepted it, so that its descriptor is counted in the limit below.
  ASSERT_EQ(exchange_line(held, "ping"), "ok pong") << "accepted before the limit";
  // Room for two more connections, then accept() fails with EMFILE while
  // the rest wait in the backlog. Only the soft limit: it stays in force.
  rlimit limit{};
  // Fetched first so that the hard limit can be handed back unchanged.
  ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  // The limit is one above the highest descriptor number allowed. With 9 open, numbered from 0
  // without gaps, a limit of 11 leaves just 9 and 10.
  limit.rlim_cur = static_cast<rlim_t>(open_descriptors(sim.pid()) + 2);
  ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> flood;
  // Twelve attempts are far more than the two free descriptors. Those refused are stored as -1,
  // which the closing loop passes over.
  for (int i = 0; i < 12; ++i) flood.push_back(connect_control(sim.control_dir(), true));
  // Lets the simulator accept what it can and meet the shortage before the measurement begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = cpu_ticks(sim.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long used = cpu_ticks(sim.pid()) - before;
  // With 100 ticks per second the bound is 10 ticks, a tenth of one CPU. A loop that retried
  // accept() without pause would use close to 100.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "CPU ticks in one second of shortage";
  EXPECT_EQ(exchange_line(held, "ping"), "ok pong") << "served during the shortage";
  for (int fd : flood)
    if (fd >= 0) close(fd);
  close(held);
  EXPECT_EQ(sim.ctl("ping"), "pong") << "accepts again once descriptors are free";
}

TEST_F(SimulatorStartUpTest, RefusesWhatItCannotDoOrWhatCtlWouldRefuse) {
  std::string responses = dir_ + "/responses.json";
  {
    std::FILE* file = std::fopen(responses.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The misspelt key is deliberate: the expected message must name it and suggest the right one.
    std::fputs(R"({"replies": [{"command": "01", "reply": "05 01 00 00 00 00 01", "stauts": 3}]})",
               file);
    std::fclose(file);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 goes with arguments that are refused, 9 with a file the system will not let it write.
  // Messages are fragments searched for in the error output, so the last two cases ask only that
  // the flag be named.
  const Case cases[] = {
      {{"--pid-file", "/nonexistent-dir/sim.pid"},
       9,
       "cannot write the pid file /nonexistent-dir/sim.pid: No such file or directory"},
      {{"--reset-autoclear-ms", "-1"}, 1, "--ms: -1 is outside 0..3600000"},
      {{"--reset-autoclear-ms", "soon"}, 1, "--ms: \"soon\" is not a number"},
      {{"--responses", responses}, 1, "entry 1: unknown key \"stauts\" (did you mean \"status\"?)"},
      {{"--no-such-flag"}, 1, "--no-such-flag"},
      {{"--nodes", "17"}, 1, "--nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--control", dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimRun run = run_sim(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "") << "no ready line";
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Checked after each case, so that no case starts with a segment left by the one before.
    EXPECT_FALSE(segment_exists()) << "nothing left behind";
  }
  unlink(responses.c_str());
}

TEST_F(SimulatorStartUpTest, CtlRefusesTheSameAutoclearValuesAsTheFlag) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready());
  // One value below the range 0..3600000, one just above it and one that is not a number.
  for (const char* value : {"-1", "3600001", "soon"}) {
    SimRun run = run_sim({"ctl", "--control", sim.control_dir(), "reset-autoclear", "--ms", value});
    EXPECT_EQ(run.status, 1) << value;
    // The simulator above already serves the segment, so without --takeover this run could be
    // refused for that reason instead of for the value.
    SimRun start = run_sim({"--control", dir_, "--takeover", "--reset-autoclear-ms", value});
    EXPECT_EQ(start.status, 1) << value;
    // What precedes "--ms" may differ between the two outputs, so only the tails are compared. For
    // -1 both must end in "--ms: -1 is outside 0..3600000"; the ": " is put in front because the
    // search on the left includes it.
    EXPECT_EQ(start.err.substr(start.err.rfind(": --ms")),
              ": " + run.err.substr(run.err.find("--ms")))
        << "the same words";
  }
  // Zero is the low end of the range and must be accepted.
  EXPECT_EQ(run_sim({"ctl", "--control", sim.control_dir(), "reset-autoclear", "--ms", "0"}).status,
            0);
}

TEST_F(SimulatorStartUpTest, VersionAndUnreachableControl) {
  SimRun version = run_sim({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("sprelay-sim ", 0), 0u) << version.out;
  // dir_ exists but holds no socket, so the connection itself fails. That has a status of its own,
  // 5, apart from the 1 for the missing command below.
  SimRun ctl = run_sim({"ctl", "--control", dir_, "ping"});
  EXPECT_EQ(ctl.status, 5) << "no simulator listens there";
  SimRun empty = run_sim({"ctl", "--control", dir_});
  EXPECT_EQ(empty.status, 1);
}

}  // namespace
}  // namespace splink::integration
