// What a relay service with many mappings costs the exchange. The check of
// whom to signal reads the relay's /proc/PID/maps up to the segment's line,
// so its cost grows with the mappings the relay made after it attached the
// segment. The exchange runs that check before it takes the lock; this
// program measures what is left of the cost: one exchange alone, and
// several processes exchanging against each other, each with the relay
// holding no extra mappings and then N of them (rounds alternate).
//
//   splink-bench-mapped-relay [--mappings N] [--processes P] [--window S] [--rounds R]
//                             [--pause-ms MS]   (0: back to back)
//
// Runs inside a private namespace (tests/integration/in_private_namespace.sh),
// against the forked responder of process_relay.h. Prints its figures;
// exits 1 when the contended ratio misses its target, 2 when it could not run.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "paired.h"
#include "process_relay.h"
#include "splink.h"
#include "stats.h"

namespace {

using bench::now_ns;
using sptools::load;
using sptools::store;

constexpr unsigned char kRequest[] = {2, 3, 0, 0, 0, 0, 4, 3, 6};
constexpr double kContendedTarget = 0.95;
constexpr int kMaxWorkers = 16;

struct Options {
  int mappings = 5000;
  int processes = 4;
  double window_s = 5.0;
  int rounds = 2;          // contention rounds per mapping count
  int single_calls = 100;  // exchanges per mapping count, one process
  int pause_ms = 0;        // pause of each contender after its exchange
};

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int open_handle() {
  int handle = -1;
  if (OpenUsbSPDriverNode(&handle, 4, 0, nullptr, 0) != RC_SUCCESS) {
    std::fprintf(stderr, "splink-bench-mapped-relay: open failed\n");
    std::exit(2);
  }
  return handle;
}

// One exchange's wall time, in nanoseconds; exits on failure.
double timed_exchange(int handle) {
  unsigned char buffer[4 * 1024];
  std::memcpy(buffer, kRequest, sizeof kRequest);
  int64_t start = now_ns();
  int rc = SystemDataIO(handle, buffer, 0);
  double took = static_cast<double>(now_ns() - start);
  if (rc != RC_SUCCESS) {
    std::fprintf(stderr, "splink-bench-mapped-relay: SystemDataIO returned %d\n", rc);
    std::exit(2);
  }
  return took;
}

// Median exchange time with no extra mappings and with `mappings`, in blocks
// of ten calls taking turns, so that drift of the machine falls on both.
void single_exchange(bench::ProcessRelay& relay, const Options& options) {
  int handle = open_handle();
  std::vector<double> plain, mapped;
  for (int block = 0; block < options.single_calls / 10; ++block) {
    for (int mapping_count : {0, options.mappings}) {
      relay.set_file_mappings(mapping_count);
      std::vector<double>& into = mapping_count ? mapped : plain;
      for (int i = 0; i < 10; ++i) into.push_back(timed_exchange(handle));
    }
  }
  CloseSPDriver(handle);
  bench::Summary a = bench::summarize(plain), b = bench::summarize(mapped);
  std::printf("single exchange, median: %.3f ms with no extra mappings, %.3f ms with %d: %.3f\n",
              a.median / 1e6, b.median / 1e6, options.mappings, b.median / a.median);
}

// Words shared with the contending processes.
struct Race {
  int32_t ready;
  int32_t go;
  int32_t stop;
  int32_t exchanges[kMaxWorkers];  // completed inside the window
};

[[noreturn]] void contend(Race& race, int index, int pause_ms) {
  int handle = open_handle();
  __atomic_add_fetch(&race.ready, 1, __ATOMIC_ACQ_REL);
  while (!load(race.go)) sleep_ms(1);
  unsigned char buffer[4 * 1024];
  while (!load(race.stop)) {
    std::memcpy(buffer, kRequest, sizeof kRequest);
    int rc = SystemDataIO(handle, buffer, 0);
    // An exchange that ends after the window closed is not counted.
    if (rc == RC_SUCCESS && !load(race.stop))
      __atomic_add_fetch(&race.exchanges[index], 1, __ATOMIC_ACQ_REL);
    if (pause_ms) sleep_ms(pause_ms);
  }
  CloseSPDriver(handle);
  _exit(0);
}

// Exchanges per second of `processes` senders in one window.
double contended_rate(const Options& options) {
  void* shared =
      mmap(nullptr, sizeof(Race), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::exit(2);
  Race& race = *new (shared) Race{};
  std::vector<pid_t> workers;
  for (int i = 0; i < options.processes; ++i) {
    pid_t child = fork();
    if (child == 0) contend(race, i, options.pause_ms);
    workers.push_back(child);
  }
  while (load(race.ready) < options.processes) sleep_ms(1);
  int64_t start = now_ns();
  store(race.go, 1);
  usleep(static_cast<useconds_t>(options.window_s * 1e6));
  store(race.stop, 1);
  double seconds = static_cast<double>(now_ns() - start) / 1e9;
  for (pid_t worker : workers) waitpid(worker, nullptr, 0);
  int total = 0;
  for (int i = 0; i < options.processes; ++i) total += load(race.exchanges[i]);
  munmap(shared, sizeof(Race));
  return total / seconds;
}

// Contention rounds, each with no extra mappings and `mappings` back to back
// in alternating order; the gate is the median of the per-round ratios.
bool contended_throughput(bench::ProcessRelay& relay, const Options& options) {
  double plain = 0, mapped = 0;
  bench::PairedRatios ratios;
  for (int round = 0; round < options.rounds; ++round) {
    double rates[2] = {0, 0};  // none, `mappings`
    for (int turn = 0; turn < 2; ++turn) {
      int mapping_count = bench::candidate_first(round) == (turn == 0) ? options.mappings : 0;
      relay.set_file_mappings(mapping_count);
      double rate = contended_rate(options);
      std::printf("  round %d, %5d mappings: %.1f exchanges/s\n", round + 1, mapping_count, rate);
      rates[mapping_count ? 1 : 0] = rate;
    }
    plain += rates[0];
    mapped += rates[1];
    ratios.add(rates[1], rates[0]);
  }
  double ratio = ratios.result().median;
  std::printf("%s\n", bench::gate_description(ratios.rounds()).c_str());
  std::printf(
      "contended throughput, %d processes, %d ms apart: %.1f exchanges/s with no extra "
      "mappings, %.1f with %d: %.3f (target >= %.2f, %s)\n",
      options.processes, options.pause_ms, plain / options.rounds, mapped / options.rounds,
      options.mappings, ratio, kContendedTarget, ratio >= kContendedTarget ? "met" : "missed");
  return ratio >= kContendedTarget;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    double value = std::atof(argv[i + 1]);
    if (name == "--mappings")
      options.mappings = static_cast<int>(value);
    else if (name == "--processes")
      options.processes = static_cast<int>(value);
    else if (name == "--window")
      options.window_s = value;
    else if (name == "--rounds")
      options.rounds = static_cast<int>(value);
    else if (name == "--pause-ms")
      options.pause_ms = static_cast<int>(value);
    else {
      std::fprintf(
          stderr,
          "usage: %s [--mappings N] [--processes P] [--window S] [--rounds R] [--pause-ms MS]\n",
          argv[0]);
      std::exit(2);
    }
  }
  if (options.processes < 1 || options.processes > kMaxWorkers) std::exit(2);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  bench::require_private_namespace(argv[0]);
  Options options = parse(argc, argv);
  debug = 0;
  bench::ProcessRelay relay(1, true);
  single_exchange(relay, options);
  return contended_throughput(relay, options) ? 0 : 1;
}
