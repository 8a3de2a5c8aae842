// The access frame's cost when nothing waits: each library operation beside
// a loop of what it cannot avoid (its bare system calls and the first read
// of each page it must read).
//
// The gate is decided by paired rounds (bench/paired.h): each round times a
// batch of the operation and a batch of its reference back to back, in an
// order that alternates, and the median of the per-round ratios is held
// against the target. The ratio to the bare calls alone is printed beside,
// for information. Before that, Google Benchmark prints every loop's own
// time (15 repetitions, randomly interleaved), for information and for
// `--benchmark_filter`; `--rounds=0` leaves out the paired rounds.
//
// Runs against a segment that a ProcessRelay fills (no simulator needed),
// inside a private namespace (tests/integration/in_private_namespace.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bare_calls.h"
#include "paired.h"
#include "process_relay.h"
#include "splink.h"
#include "stats.h"

namespace {

int g_handle = -1;  // open on node 0 for the whole run

using bench::attached;
using bench::bare_attach;
using bench::bare_end;
using bench::bare_lock;

// One iteration of a loop: nullptr when it went through, else what failed.
using Operation = const char* (*)();

void touch_pages(void* address, int first_page, int last_page) {
  benchmark::DoNotOptimize(bench::touch_pages(address, first_page, last_page));
}

const char* deregister_idle() {
  int rc = DeRegisterForReverseHB(g_handle);
  return rc == RC_HB_NOT_REGISTERED ? nullptr : "DeRegisterForReverseHB";
}

const char* bare_frame() {
  void* address = bare_attach();
  int fd = bare_lock();
  if (!attached(address) || fd < 0) return "bare frame";
  bare_end(address, fd);
  return nullptr;
}

// The same, reading the one page (header and the first records) it reads.
const char* bare_frame_touch() {
  void* address = bare_attach();
  int fd = bare_lock();
  if (!attached(address) || fd < 0) return "bare frame";
  touch_pages(address, 0, 0);
  bare_end(address, fd);
  return nullptr;
}

const char* open_close_pair() {
  int handle = -1;
  if (OpenUsbSPDriverNode(&handle, 4, 1, nullptr, 0) != RC_SUCCESS) return "OpenUsbSPDriverNode";
  return CloseSPDriver(handle) == RC_SUCCESS ? nullptr : "CloseSPDriver";
}

// Open and close each make one frame and ask for the caller's pid; with
// `touch`, reading the pages that the open reads (header, handle table, the
// 255 caller records of the duplicate scan, node 1's State on page 4) and
// the one page of the close.
const char* bare_open_close_frames(bool touch) {
  for (int call = 0; call < 2; ++call) {
    void* address = bare_attach();
    int fd = bare_lock();
    benchmark::DoNotOptimize(getpid());
    if (!attached(address) || fd < 0) return "bare frame";
    if (touch) touch_pages(address, 0, call == 0 ? bench::kOpenLastPage : 0);
    bare_end(address, fd);
  }
  return nullptr;
}
const char* bare_open_close() { return bare_open_close_frames(false); }
const char* bare_open_close_touch() { return bare_open_close_frames(true); }

const char* spcount_query() {
  int count = 0;
  int rc = OpenUsbSPDriverNode(nullptr, 1, 0, &count, 0);
  benchmark::DoNotOptimize(count);
  return rc == RC_SUCCESS ? nullptr : "SpCount query";
}

const char* bare_attach_detach() {
  void* address = bare_attach();
  if (!attached(address)) return "bare attach";
  shmdt(address);
  return nullptr;
}

const char* bare_attach_touch_detach() {
  void* address = bare_attach();
  if (!attached(address)) return "bare attach";
  touch_pages(address, 0, 0);
  shmdt(address);
  return nullptr;
}

void run_loop(benchmark::State& state, Operation operation) {
  for (auto _ : state) {
    if (const char* failed = operation()) return state.SkipWithError(failed);
  }
}

// Each library operation against what it cannot avoid: its bare system
// calls plus the first read of every page of the fresh attachment that it
// must read (the minor page faults, see docs/performance.md).
struct Pair {
  const char* figure;
  Operation library;
  Operation reference;   // bare calls + page reads
  Operation bare_calls;  // bare calls alone, for information
};

constexpr double kTarget = 1.05;

const Pair kPairs[] = {
    {"DeRegisterForReverseHB, no heartbeat (1 page)", deregister_idle, bare_frame_touch,
     bare_frame},
    {"OpenUsbSPDriverNode + CloseSPDriver (5 + 1 pages)", open_close_pair, bare_open_close_touch,
     bare_open_close},
    {"SpCount query (1 page)", spcount_query, bare_attach_touch_detach, bare_attach_detach},
};

void register_loops() {
  struct Loop {
    const char* name;
    Operation operation;
  };
  const Loop loops[] = {
      {"BM_DeRegisterForReverseHB_idle", deregister_idle},
      {"BM_bare_frame", bare_frame},
      {"BM_bare_frame_touch", bare_frame_touch},
      {"BM_open_close_pair", open_close_pair},
      {"BM_bare_open_close", bare_open_close},
      {"BM_bare_open_close_touch", bare_open_close_touch},
      {"BM_SpCount_query", spcount_query},
      {"BM_bare_attach_detach", bare_attach_detach},
      {"BM_bare_attach_touch_detach", bare_attach_touch_detach},
  };
  for (const Loop& loop : loops)
    benchmark::RegisterBenchmark(loop.name, run_loop, loop.operation)->UseRealTime();
}

// ---------------------------------------------------------------------------
// Paired rounds.
// ---------------------------------------------------------------------------

// A batch lasts about this long: short enough that one preemption spoils a
// round rather than a figure, long enough that the clock's cost vanishes.
constexpr double kBatchNs = 2e6;
constexpr int kWarmUpRounds = 4;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "splink-bench-frame: %s failed\n", what);
  std::exit(2);
}

// Wall time of `iterations` calls of `operation`, in nanoseconds per call.
double time_batch(Operation operation, int iterations) {
  int64_t start = bench::now_ns();
  for (int i = 0; i < iterations; ++i)
    if (const char* failed = operation()) die(failed);
  return static_cast<double>(bench::now_ns() - start) / iterations;
}

// Iterations of a batch of about kBatchNs for the slowest member of `pair`.
int batch_size(const Pair& pair) {
  double slowest = 0;
  for (Operation operation : {pair.library, pair.reference, pair.bare_calls})
    slowest = std::max(slowest, time_batch(operation, 50));
  return std::max(20, static_cast<int>(kBatchNs / slowest));
}

struct PairResult {
  bench::PairedRatios against_reference, against_bare;
  std::vector<double> library_ns, reference_ns, bare_ns;
};

// One round: library and reference back to back (order alternating), the
// bare calls before or after the two.
void run_round(const Pair& pair, int iterations, int round, PairResult& into) {
  double library = 0, reference = 0, bare = 0;
  if (bench::extra_first(round)) bare = time_batch(pair.bare_calls, iterations);
  if (bench::candidate_first(round)) {
    library = time_batch(pair.library, iterations);
    reference = time_batch(pair.reference, iterations);
  } else {
    reference = time_batch(pair.reference, iterations);
    library = time_batch(pair.library, iterations);
  }
  if (!bench::extra_first(round)) bare = time_batch(pair.bare_calls, iterations);
  if (round < 0) return;  // warm-up
  into.against_reference.add(library, reference);
  into.against_bare.add(library, bare);
  into.library_ns.push_back(library);
  into.reference_ns.push_back(reference);
  into.bare_ns.push_back(bare);
}

double median_of(std::vector<double> samples) { return bench::summarize(samples).median; }

// Runs the rounds of every pair, the pairs themselves taking turns within
// each round, and prints the table; true when every figure meets the target.
bool paired_gate(int rounds) {
  constexpr size_t kPairCount = sizeof kPairs / sizeof kPairs[0];
  int iterations[kPairCount];
  PairResult results[kPairCount];
  for (size_t p = 0; p < kPairCount; ++p) iterations[p] = batch_size(kPairs[p]);
  for (int round = -kWarmUpRounds; round < rounds; ++round)
    for (size_t p = 0; p < kPairCount; ++p) run_round(kPairs[p], iterations[p], round, results[p]);

  std::printf("\n%s\n", bench::gate_description(rounds).c_str());
  std::printf("%-50s %10s %13s %7s %13s %6s %12s %9s %11s\n", "figure", "library ns",
              "reference ns", "ratio", "ratio q1..q3", "cv", "target", "bare ns", "ratio bare");
  bool all_met = true;
  for (size_t p = 0; p < kPairCount; ++p) {
    const PairResult& r = results[p];
    bench::PairedRatios::Result gate = r.against_reference.result();
    bool met = gate.median <= kTarget;
    all_met = all_met && met;
    std::printf("%-50s %10.0f %13.0f %7.3f %6.3f..%.3f %5.1f%% %5s%.2f %-6s %9.0f %11.3f\n",
                kPairs[p].figure, median_of(r.library_ns), median_of(r.reference_ns), gate.median,
                gate.q1, gate.q3, 100 * gate.cv, "<=", kTarget, met ? "met" : "MISSED",
                median_of(r.bare_ns), r.against_bare.result().median);
  }
  std::printf(
      "(library, reference and bare ns: medians of the rounds' batch means; ratio: median "
      "of the per-round ratios, q1..q3 and cv their quartiles and spread)\n");
  return all_met;
}

// Takes `--rounds=N` out of the arguments (default 401).
int take_rounds(std::vector<char*>& args) {
  int rounds = 401;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (std::strncmp(*it, "--rounds=", 9) == 0) {
      rounds = std::atoi(*it + 9);
      args.erase(it);
      break;
    }
  }
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::require_private_namespace(argv[0]);
  // Defaults first, so flags on the command line override them.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_min_time=0.05",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int rounds = take_rounds(args);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  register_loops();

  bench::ProcessRelay relay(4, false);
  int rc = OpenUsbSPDriverNode(&g_handle, 4, 0, nullptr, 0);
  if (rc != RC_SUCCESS) {
    std::fprintf(stderr, "open: %s\n", SplinkReturnCodeName(rc));
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  bool met = rounds <= 0 || paired_gate(rounds);
  CloseSPDriver(g_handle);
  benchmark::Shutdown();
  return met ? 0 : 1;
}
