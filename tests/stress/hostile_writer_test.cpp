// A hostile local writer. The segment is world-writable, so any local
// process may rewrite the words the library reads while the real splinkctl
// runs against the real simulator: `send` on 1 KB and 32 KB handles over and
// over, an `events` watch and a `heartbeat` run. A scribbler process with
// the segment attached rewrites FrameLength, ServicePid, ring slot headers,
// the read and write positions, BufferSize, the records' Node words, the
// reset words and IoComplete at a high rate, in storms with calm spells
// between them.
//
// What must hold: no CLI process crashes or reports a sanitizer finding,
// SIGUSR1 reaches only another process that has the segment attached, and
// no lock file is left at the end. Two bystanders without the segment (a
// child and the test process) count the SIGUSR1s they get: none. The CLI
// runs with usr1_recorder preloaded, which counts each SIGUSR1 it gets and
// its sender: a CLI must never get one from itself. From another CLI it
// may: a client has the segment attached while in a call, so a writer who
// names it in ServicePid makes the other clients signal it. splinkctl
// ignores SIGUSR1 for that reason, unless started with a handler for it in
// place: the recorder's, which counts those signals for the report.
//
// Run inside in_private_namespace.sh, whose PID namespace has a fresh
// /proc: pids the scribbler writes can then only name processes of this test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

#ifndef SPLINK_CTL_PATH
#error "SPLINK_CTL_PATH must name the splinkctl binary"
#endif
#ifndef SPLINK_USR1_RECORDER_PATH
#error "SPLINK_USR1_RECORDER_PATH must name the usr1_recorder module"
#endif

extern char** environ;

namespace splink::stress {
namespace {

constexpr int kNodes = 2;
constexpr int kSendNode = 0;
constexpr int kHeartbeatNode = 0;
constexpr int kEventNode = 1;
constexpr std::chrono::seconds kScribbling(25);
constexpr milliseconds kWindDown(1000);    // the scribbler completes waits, ServicePid sane
constexpr milliseconds kStopLimit(20000);  // for each CLI to end once asked
constexpr milliseconds kStormLength(30);
constexpr milliseconds kCalmLength(70);
constexpr int kWritesPerBurst = 16;
constexpr long kBurstPauseNs = 20000;
constexpr int kScribbledHandles = 8;  // the CLIs' handles are the low numbers
constexpr milliseconds kEventPeriod(150);
// Between two sends of one loop, so that the watch gets the lock now and then.
constexpr milliseconds kSendPause(100);

// The CLI runs of the test, each a loop in a child process of its own.
enum Runner { kSend1K, kSend32K, kEvents, kHeartbeat, kRunnerCount };
constexpr const char* kRunnerNames[] = {"send --buffer-kb 1", "send --buffer-kb 32", "events",
                                        "heartbeat"};

struct RunnerCounts {
  std::atomic<int> runs;
  std::atomic<int> exit_zero;    // send: RC_SUCCESS; watches: ended when asked
  std::atomic<int> exit_error;   // a library call returned an error code (2, 3)
  std::atomic<int> results;      // replies, events or "alive" lines printed
  std::atomic<int> bad_endings;  // a signal, a sanitizer report, a usage error, a hang
};

struct Board {
  std::atomic<bool> stop_scribbling;
  std::atomic<bool> stop_clients;
  std::atomic<int> cli_pid[kRunnerCount];
  std::atomic<int> sim_pid;
  std::atomic<int> main_pid;
  std::atomic<int> bystander_pid;
  // SIGUSR1s that arrived, counted where they landed.
  std::atomic<int> usr1_bystander;
  std::atomic<int> usr1_main;
  std::atomic<int> usr1_scribbler;
  std::atomic<int> cli_usr1_deaths;
  std::atomic<int> cli_usr1_from_itself;
  std::atomic<int> cli_usr1_from_another;
  // The scribbler's work.
  std::atomic<long long> scribbles;
  std::atomic<long long> scribbling_us;
  std::atomic<long long> service_pid_writes[8];
  RunnerCounts runners[kRunnerCount];
  std::atomic<int> events_lost;  // events the watch reported taken but not delivered
  FailureNotes failures;
};

Board* g_board = nullptr;  // for the signal handlers

// --- the bystanders and the scribbler -----------------------------------------

void count_in_bystander(int) { g_board->usr1_bystander.fetch_add(1); }
void count_in_main(int) { g_board->usr1_main.fetch_add(1); }
void count_in_scribbler(int) { g_board->usr1_scribbler.fetch_add(1); }

void count_usr1_with(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

// A process that never attaches the segment: the library must never
// signal it, whatever ServicePid says.
int run_bystander() {
  count_usr1_with(count_in_bystander);
  for (;;) pause();
}

using sptools::store;  // the one word helper (common/relay_side.h)

template <class T, size_t N>
T pick(std::mt19937& random, const T (&values)[N]) {
  return values[random() % N];
}

int32_t random_word(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return static_cast<int32_t>(random());
    case 1:
      return -static_cast<int32_t>(random() % 1000);
    case 2:
      return static_cast<int32_t>(random() % 300);
    default:
      return pick(random, {INT_MIN, INT_MAX, -1, 0, 1, 16, 256, 4262, 4263, 32768, 65536});
  }
}

// A thread of one of the CLI processes, from /proc/PID/task; 0 when none.
int cli_thread(int pid, std::mt19937& random) {
  if (pid <= 0) return 0;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return 0;
  std::vector<int> threads;
  while (dirent* entry = readdir(tasks)) {
    int tid = std::atoi(entry->d_name);
    if (tid > 0 && tid != pid) threads.push_back(tid);
  }
  closedir(tasks);
  return threads.empty() ? 0 : threads[random() % threads.size()];
}

// ServicePid: a CLI process or one of its threads, a bystander, this test,
// the scribbler itself, the simulator, or any value.
enum PidKind { kCli, kCliThread, kBystander, kMain, kOwn, kSimulator, kRandom, kPidKinds };

int32_t hostile_pid(Board& board, std::mt19937& random) {
  auto kind = static_cast<PidKind>(random() % kPidKinds);
  int32_t pid = 0;
  switch (kind) {
    case kCli:
      pid = board.cli_pid[random() % kRunnerCount];
      break;
    case kCliThread:
      pid = cli_thread(board.cli_pid[random() % kRunnerCount], random);
      break;
    case kBystander:
      pid = board.bystander_pid;
      break;
    case kMain:
      pid = board.main_pid;
      break;
    case kOwn:
      pid = getpid();
      break;
    case kSimulator:
      pid = board.sim_pid;
      break;
    default:
      pid = random_word(random);
  }
  board.service_pid_writes[kind].fetch_add(1);
  return pid;
}

CallerRecord& some_record(SharedRegion& region, std::mt19937& random) {
  return region.Records[random() % kScribbledHandles];
}

NodeBlock& some_node(SharedRegion& region, std::mt19937& random) {
  return region.Nodes[random() % 4 == 0 ? random() % SPLINK_NODE_COUNT : random() % kNodes];
}

// The six header bytes of a ring slot: any bytes, or a length just inside
// or past what a slot holds.
void scribble_ring_header(SharedRegion& region, std::mt19937& random) {
  NodeBlock& block = some_node(region, random);
  unsigned char* slot = block.EventRing[random() % SPLINK_RING_SLOTS];
  unsigned char header[6];
  for (unsigned char& b : header) b = static_cast<unsigned char>(random());
  if (random() % 2) {
    int data = pick(random, {0, 240, 248, 249, 250, 1000, 65535});
    header[1] = static_cast<unsigned char>(random() % 9);
    header[2] = static_cast<unsigned char>(data & 0xFF);
    header[3] = static_cast<unsigned char>(data >> 8);
  }
  std::memcpy(slot, header, sizeof header);
}

// The records' BufferSize and Node words as they were before a storm
// rewrote them, put back in the calm that follows, so that the CLIs'
// handles are usable again between storms.
class SavedWords {
 public:
  void store(int32_t& word, int32_t value) {
    if (std::find(words_.begin(), words_.end(), &word) == words_.end()) {
      words_.push_back(&word);
      values_.push_back(sptools::load(word));
    }
    sptools::store(word, value);
  }
  void restore() {
    for (size_t i = 0; i < words_.size(); ++i) sptools::store(*words_[i], values_[i]);
    words_.clear();
    values_.clear();
  }

 private:
  std::vector<int32_t*> words_;
  std::vector<int32_t> values_;
};

void scribble_once(SharedRegion& region, Board& board, SavedWords& saved, std::mt19937& random) {
  switch (random() % 10) {
    case 0:
      return store(region.FrameLength,
                   random() % 2 ? random_word(random)
                                : pick(random, {-1, 0, 7, 4096, 4261, 4262, 4263, 32768}));
    case 1:
    case 2:
      return store(region.ServicePid, hostile_pid(board, random));
    case 3:
      return scribble_ring_header(region, random);
    case 4:
      return store(some_record(region, random).EventReadIndex,
                   random() % 2 ? random_word(random) : static_cast<int32_t>(random() % 17));
    case 5:
      return store(some_node(region, random).EventWriteIndex,
                   random() % 2 ? random_word(random) : static_cast<int32_t>(random() % 17));
    case 6:
      return saved.store(
          some_record(region, random).BufferSize,
          random() % 2 ? random_word(random) : pick(random, {0, 1, 255, 1024, 4262, 32768, 65536}));
    case 7:
      return saved.store(
          some_record(region, random).Node,
          random() % 2 ? random_word(random) : static_cast<int32_t>(random() % 3) - 1);
    case 8:
      store(region.ResetEventNode,
            random() % 2 ? random_word(random) : static_cast<int32_t>(random() % 3) - 1);
      return store(region.ResetEventCode, static_cast<int32_t>(random() % 3));
    default:
      return store(region.IoComplete, static_cast<int32_t>(random() % 2));
  }
}

void pause_ns(long ns) {
  timespec pause{0, ns};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// Storms of writes with calm spells between them, in which ServicePid names
// the simulator again and the records' words are put back, so that some
// operations get through.
void scribble_until_stopped(SharedRegion& region, Board& board) {
  std::mt19937 random(12345);
  SavedWords saved;
  Clock::time_point start = Clock::now();
  long long writes = 0;
  while (!board.stop_scribbling) {
    Clock::time_point storm_end = Clock::now() + kStormLength;
    while (Clock::now() < storm_end) {
      for (int i = 0; i < kWritesPerBurst; ++i) scribble_once(region, board, saved, random);
      writes += kWritesPerBurst;
      pause_ns(kBurstPauseNs);
    }
    saved.restore();
    store(region.ServicePid, board.sim_pid);
    store(region.ResetEventCode, 0);
    std::this_thread::sleep_for(kCalmLength);
  }
  board.scribbles = writes;
  board.scribbling_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Ends every wait that a signal to the scribbler began (nobody answers
// those), with ServicePid naming the simulator.
void wind_down(SharedRegion& region, Board& board) {
  store(region.ServicePid, board.sim_pid);
  store(region.ResetEventCode, 0);
  store(region.ResetEventNode, -1);
  Clock::time_point end = Clock::now() + kWindDown;
  while (Clock::now() < end) {
    store(region.IoComplete, 1);
    std::this_thread::sleep_for(milliseconds(10));
  }
}

int run_scribbler(Board& board) {
  count_usr1_with(count_in_scribbler);
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, 0);
  void* address = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    board.failures.note("scribbler: cannot attach the segment");
    return 1;
  }
  auto& region = *static_cast<SharedRegion*>(address);
  scribble_until_stopped(region, board);
  wind_down(region, board);
  shmdt(address);
  return 0;
}

// --- the CLI runs -------------------------------------------------------------

struct Ended {
  int status = 0;  // as waitpid gives it
  bool hung = false;
};

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// This process's environment, with the SIGUSR1 recorder preloaded and
// logging to `log`. AddressSanitizer wants its runtime first among the
// libraries; the recorder loads it, so that check is switched off.
std::vector<std::string> cli_environment(const std::string& log) {
  std::vector<std::string> env;
  std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (text.rfind("ASAN_OPTIONS=", 0) == 0)
      asan_options = text + ":verify_asan_link_order=0";
    else if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("SPLINK_USR1_LOG=", 0) != 0)
      env.push_back(text);
  }
  env.push_back(asan_options);
  env.push_back(std::string("LD_PRELOAD=") + SPLINK_USR1_RECORDER_PATH);
  env.push_back("SPLINK_USR1_LOG=" + log);
  return env;
}

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

struct CliFiles {
  std::string out, err, usr1_log;
  explicit CliFiles(const std::string& stem)
      : out(stem + ".out"), err(stem + ".err"), usr1_log(stem + ".usr1") {}
  void remove() const {
    for (const std::string* path : {&out, &err, &usr1_log}) unlink(path->c_str());
  }
};

pid_t spawn_cli(const std::vector<std::string>& args, const CliFiles& files_of_run) {
  files_of_run.remove();
  const std::string& out = files_of_run.out;
  const std::string& err = files_of_run.err;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> env = cli_environment(files_of_run.usr1_log);
  std::vector<char*> envp = pointers_to(env);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&files);
  return child;
}

// Waits for a CLI process. A watch is asked to stop with SIGTERM once the
// test ends; anything still running kStopLimit after that is killed.
Ended await_cli(Board& board, pid_t child, bool is_watch) {
  Ended ended;
  bool asked = false;
  Clock::time_point kill_at = Clock::time_point::max();
  for (;;) {
    if (waitpid(child, &ended.status, WNOHANG) == child) return ended;
    if (board.stop_clients && !asked) {
      asked = true;
      if (is_watch) kill(child, SIGTERM);
      kill_at = Clock::now() + kStopLimit;
    }
    if (Clock::now() >= kill_at) {
      kill(child, SIGKILL);
      waitpid(child, &ended.status, 0);
      ended.hung = true;
      return ended;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::vector<std::string> cli_args(Runner runner) {
  std::vector<std::string> args = {SPLINK_CTL_PATH, "--json"};
  switch (runner) {
    case kSend1K:
    case kSend32K:
      args.insert(args.end(),
                  {"send", "--node", std::to_string(kSendNode), "--buffer-kb",
                   runner == kSend1K ? "1" : "32", "01", "02", "00", "00", "00", "00", "aa", "bb"});
      break;
    case kEvents:
      args.insert(args.end(), {"events", "--node", std::to_string(kEventNode)});
      break;
    default:
      args.insert(args.end(), {"heartbeat", "--node", std::to_string(kHeartbeatNode)});
  }
  return args;
}

bool has_sanitizer_report(const std::string& text) {
  return text.find("AddressSanitizer") != std::string::npos ||
         text.find("LeakSanitizer") != std::string::npos ||
         text.find("runtime error") != std::string::npos;
}

// Exit codes a run may end with under hostile writes: 0, 2 (a library call
// returned an error code), or 5 (send: the pre-check found a ServicePid the
// library would not signal, so the exchange, which would fail at once, was
// not started; a watch: its relay service looked lost, its handle's record
// rewritten or the library unable to reach the relay); the heartbeat also 3
// (it failed), and a watch stopped during its open 4.
bool expected_exit(Runner runner, int code) {
  if (code == 0 || code == 2 || code == 5) return true;
  if (runner == kHeartbeat && code == 3) return true;
  return (runner == kEvents || runner == kHeartbeat) && code == 4;
}

// Reads what the recorder wrote for the CLI process `pid`: it must have
// loaded, and no SIGUSR1 may have come from the process itself.
void count_usr1(Board& board, Runner runner, pid_t pid, const std::string& log) {
  std::istringstream lines(log);
  bool loaded = false;
  for (std::string word; lines >> word;) {
    long sender = 0, receiver = 0;
    if (word == "loaded" && lines >> receiver) {
      loaded = loaded || receiver == pid;
    } else if (word == "usr1" && lines >> sender >> receiver) {
      if (sender == receiver) {
        board.cli_usr1_from_itself.fetch_add(1);
        board.failures.note("%s: pid %ld sent itself SIGUSR1", kRunnerNames[runner], sender);
      } else {
        board.cli_usr1_from_another.fetch_add(1);
      }
    }
  }
  if (!loaded) board.failures.note("%s: the SIGUSR1 recorder did not load", kRunnerNames[runner]);
}

void judge(Board& board, Runner runner, const Ended& ended, const std::string& err) {
  RunnerCounts& counts = board.runners[runner];
  const char* name = kRunnerNames[runner];
  bool bad = false;
  if (ended.hung) {
    bad = true;
    board.failures.note("%s: still running %lld ms after the test asked it to end", name,
                        static_cast<long long>(kStopLimit.count()));
  } else if (WIFSIGNALED(ended.status)) {
    bad = true;
    if (WTERMSIG(ended.status) == SIGUSR1) board.cli_usr1_deaths.fetch_add(1);
    board.failures.note("%s: ended by signal %d (%s)", name, WTERMSIG(ended.status),
                        strsignal(WTERMSIG(ended.status)));
  } else if (!expected_exit(runner, WEXITSTATUS(ended.status))) {
    bad = true;
    board.failures.note("%s: exit status %d", name, WEXITSTATUS(ended.status));
  }
  if (has_sanitizer_report(err)) {
    bad = true;
    size_t at = err.find("ERROR:");
    if (at == std::string::npos) at = err.find("runtime error");
    board.failures.note("%s: sanitizer report: %.100s", name, err.c_str() + at);
  }
  if (bad) {
    counts.bad_endings.fetch_add(1);
  } else if (WEXITSTATUS(ended.status) == 0) {
    counts.exit_zero.fetch_add(1);
  } else {
    counts.exit_error.fetch_add(1);
  }
}

const char* result_marker(Runner runner) {
  switch (runner) {
    case kSend1K:
    case kSend32K:
      return "\"kind\":\"reply\"";
    case kEvents:
      return "\"kind\":\"event\"";
    default:
      return "\"kind\":\"alive\"";
  }
}

// Runs the CLI command of `runner` again and again until the test ends.
int run_cli_loop(Board& board, Runner runner, const std::string& dir) {
  CliFiles files(dir + "/" + std::to_string(runner));
  bool is_watch = runner == kEvents || runner == kHeartbeat;
  while (!board.stop_clients) {
    pid_t child = spawn_cli(cli_args(runner), files);
    if (child < 0) {
      board.failures.note("%s: cannot start splinkctl", kRunnerNames[runner]);
      return 1;
    }
    board.cli_pid[runner] = child;
    Ended ended = await_cli(board, child, is_watch);
    board.cli_pid[runner] = 0;
    board.runners[runner].runs.fetch_add(1);
    board.runners[runner].results.fetch_add(
        static_cast<int>(count_of(read_file(files.out), result_marker(runner))));
    if (runner == kEvents)
      board.events_lost.fetch_add(
          static_cast<int>(count_of(read_file(files.out), "\"kind\":\"lost\"")));
    judge(board, runner, ended, read_file(files.err));
    count_usr1(board, runner, child, read_file(files.usr1_log));
    if (!is_watch) std::this_thread::sleep_for(kSendPause);
  }
  files.remove();
  return 0;
}

// --- the test -------------------------------------------------------------------

std::string make_scratch_dir() {
  char dir[] = "/tmp/splink-hostile-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

// Posts events on the watched node while the scribbler runs.
int post_events(const Simulator& sim) {
  int posted = 0;
  Clock::time_point end = Clock::now() + kScribbling;
  while (Clock::now() < end) {
    if (sim.command(event_command(kEventNode, make_event(kEventNode, posted))).ok) ++posted;
    std::this_thread::sleep_for(kEventPeriod);
  }
  return posted;
}

double per_second(long long count, long long microseconds) {
  return microseconds > 0 ? 1e6 * static_cast<double>(count) / static_cast<double>(microseconds)
                          : 0.0;
}

void print_summary(const Board& board, int posted, long long requests, double seconds) {
  std::printf("hostile writer summary: %.1f s; %lld scribbles (%.0f/s); ServicePid written",
              seconds, board.scribbles.load(), per_second(board.scribbles, board.scribbling_us));
  const char* kinds[] = {"CLI",       "CLI thread", "bystander", "test",
                         "scribbler", "simulator",  "any value"};
  for (int k = 0; k < kPidKinds; ++k)
    std::printf("%s %lld %s", k ? "," : "", board.service_pid_writes[k].load(), kinds[k]);
  std::printf(" times\n");
  for (int r = 0; r < kRunnerCount; ++r) {
    const RunnerCounts& c = board.runners[r];
    std::printf("  %-20s %4d runs: %4d exit 0, %4d error exits, %4d bad endings; %d results\n",
                kRunnerNames[r], c.runs.load(), c.exit_zero.load(), c.exit_error.load(),
                c.bad_endings.load(), c.results.load());
  }
  std::printf(
      "  SIGUSR1 counted: scribbler %d, simulator requests %lld, bystander %d, test process "
      "%d, CLIs from themselves %d, CLIs from another CLI %d; CLIs ended by SIGUSR1 %d; %d events "
      "posted, %d reported lost by the watch\n",
      board.usr1_scribbler.load(), requests, board.usr1_bystander.load(), board.usr1_main.load(),
      board.cli_usr1_from_itself.load(), board.cli_usr1_from_another.load(),
      board.cli_usr1_deaths.load(), posted, board.events_lost.load());
}

TEST(HostileWriter, ClisSurviveAScribblerAndSignalOnlySegmentHolders) {
  ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
  Watchdog watchdog(std::chrono::seconds(100));
  Shared<Board> board;
  g_board = &*board;
  board->main_pid = getpid();
  count_usr1_with(count_in_main);
  std::string dir = make_scratch_dir();
  ASSERT_FALSE(dir.empty());

  Simulator sim(kNodes);
  ASSERT_TRUE(sim.ready());
  board->sim_pid = sim.pid();
  Children children;
  board->bystander_pid = children.spawn(run_bystander);
  pid_t scribbler = children.spawn([&] { return run_scribbler(*board); });
  std::vector<pid_t> runners;
  for (int r = 0; r < kRunnerCount; ++r)
    runners.push_back(
        children.spawn([&, r] { return run_cli_loop(*board, static_cast<Runner>(r), dir); }));

  Clock::time_point start = Clock::now();
  int posted = post_events(sim);
  board->stop_scribbling = true;
  EXPECT_EQ(children.wait(scribbler, kWindDown + milliseconds(5000)), 0) << "the scribbler";
  board->stop_clients = true;
  for (pid_t runner : runners)
    EXPECT_EQ(children.wait(runner, kStopLimit + milliseconds(5000)), 0) << "a CLI loop";
  double seconds = seconds_since(start);
  long long requests = sim.total("requests");
  print_summary(*board, posted, requests, seconds);

  EXPECT_EQ(board->failures.count, 0) << board->failures.summary();
  EXPECT_EQ(board->usr1_bystander, 0) << "SIGUSR1 reached a process without the segment";
  EXPECT_EQ(board->usr1_main, 0) << "SIGUSR1 reached the test process, which has no segment";
  EXPECT_EQ(board->cli_usr1_from_itself, 0) << "a CLI signalled itself";
  EXPECT_EQ(board->cli_usr1_deaths, 0) << "a CLI ended by SIGUSR1";
  EXPECT_FALSE(lock_file_present()) << "a lock file was left behind";
  // With the scribbler gone the relay service is reached again.
  CliFiles files(dir + "/after");
  Ended after = await_cli(*board, spawn_cli(cli_args(kSend1K), files), false);
  EXPECT_TRUE(!after.hung && WIFEXITED(after.status) && WEXITSTATUS(after.status) == 0)
      << "a send after the scribbler stopped: " << read_file(files.out) << read_file(files.err);
  files.remove();
  for (int r = 0; r < kRunnerCount; ++r)
    EXPECT_GT(board->runners[r].runs, 0) << kRunnerNames[r] << " never ran";
  children.kill_hard(board->bystander_pid);
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace splink::stress
