// The access frame's cost when nothing waits: each library operation beside
// a loop of what it cannot avoid (its bare system calls and the first read
// of each page it must read), in one run, with the benchmarks' repetitions
// randomly interleaved so that the machine's noise falls on both alike.
// Prints the ratio of the medians against its target, and the ratio to the
// bare calls alone for information.
//
// Runs against a segment that a ProcessRelay fills (no simulator needed),
// inside a private namespace (tests/integration/in_private_namespace.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bare_calls.h"
#include "process_relay.h"
#include "splink.h"

namespace {

int g_handle = -1;  // open on node 0 for the whole run

void fail(benchmark::State& state, const char* what, int rc) {
  std::string message = std::string(what) + " returned " + SplinkReturnCodeName(rc);
  state.SkipWithError(message.c_str());
}

using bench::attached;
using bench::bare_attach;
using bench::bare_end;
using bench::bare_lock;

void touch_pages(void* address, int first_page, int last_page) {
  benchmark::DoNotOptimize(bench::touch_pages(address, first_page, last_page));
}

void BM_DeRegisterForReverseHB_idle(benchmark::State& state) {
  for (auto _ : state) {
    int rc = DeRegisterForReverseHB(g_handle);
    if (rc != RC_HB_NOT_REGISTERED) return fail(state, "DeRegisterForReverseHB", rc);
  }
}

void BM_bare_frame(benchmark::State& state) {
  for (auto _ : state) {
    void* address = bare_attach();
    int fd = bare_lock();
    if (!attached(address) || fd < 0) return fail(state, "bare frame", -1);
    bare_end(address, fd);
  }
}

// The same, reading the one page (header and the first records) it reads.
void BM_bare_frame_touch(benchmark::State& state) {
  for (auto _ : state) {
    void* address = bare_attach();
    int fd = bare_lock();
    if (!attached(address) || fd < 0) return fail(state, "bare frame", -1);
    touch_pages(address, 0, 0);
    bare_end(address, fd);
  }
}

void BM_open_close_pair(benchmark::State& state) {
  for (auto _ : state) {
    int handle = -1;
    int rc = OpenUsbSPDriverNode(&handle, 4, 1, nullptr, 0);
    if (rc != RC_SUCCESS) return fail(state, "OpenUsbSPDriverNode", rc);
    rc = CloseSPDriver(handle);
    if (rc != RC_SUCCESS) return fail(state, "CloseSPDriver", rc);
  }
}

// Open and close each make one frame and ask for the caller's pid.
void BM_bare_open_close(benchmark::State& state) {
  for (auto _ : state) {
    for (int call = 0; call < 2; ++call) {
      void* address = bare_attach();
      int fd = bare_lock();
      benchmark::DoNotOptimize(getpid());
      if (!attached(address) || fd < 0) return fail(state, "bare frame", -1);
      bare_end(address, fd);
    }
  }
}

// The same, reading the pages that the open reads (header, handle table,
// the 255 caller records of the duplicate scan, node 1's State on page 4)
// and the one page of the close.
void BM_bare_open_close_touch(benchmark::State& state) {
  for (auto _ : state) {
    for (int call = 0; call < 2; ++call) {
      void* address = bare_attach();
      int fd = bare_lock();
      benchmark::DoNotOptimize(getpid());
      if (!attached(address) || fd < 0) return fail(state, "bare frame", -1);
      touch_pages(address, 0, call == 0 ? bench::kOpenLastPage : 0);
      bare_end(address, fd);
    }
  }
}

void BM_SpCount_query(benchmark::State& state) {
  for (auto _ : state) {
    int count = 0;
    int rc = OpenUsbSPDriverNode(nullptr, 1, 0, &count, 0);
    if (rc != RC_SUCCESS) return fail(state, "SpCount query", rc);
    benchmark::DoNotOptimize(count);
  }
}

void BM_bare_attach_detach(benchmark::State& state) {
  for (auto _ : state) {
    void* address = bare_attach();
    if (!attached(address)) return fail(state, "bare attach", -1);
    shmdt(address);
  }
}

void BM_bare_attach_touch_detach(benchmark::State& state) {
  for (auto _ : state) {
    void* address = bare_attach();
    if (!attached(address)) return fail(state, "bare attach", -1);
    touch_pages(address, 0, 0);
    shmdt(address);
  }
}

BENCHMARK(BM_DeRegisterForReverseHB_idle)->UseRealTime();
BENCHMARK(BM_bare_frame)->UseRealTime();
BENCHMARK(BM_bare_frame_touch)->UseRealTime();
BENCHMARK(BM_open_close_pair)->UseRealTime();
BENCHMARK(BM_bare_open_close)->UseRealTime();
BENCHMARK(BM_bare_open_close_touch)->UseRealTime();
BENCHMARK(BM_SpCount_query)->UseRealTime();
BENCHMARK(BM_bare_attach_detach)->UseRealTime();
BENCHMARK(BM_bare_attach_touch_detach)->UseRealTime();

// Each library operation against what it cannot avoid: its bare system
// calls plus the first read of every page of the fresh attachment that it
// must read (the minor page faults, see docs/performance.md). The ratio to
// the bare calls alone is shown beside it, for information.
struct Pair {
  const char* figure;
  const char* library;
  const char* reference;   // bare calls + page reads
  const char* bare_calls;  // bare calls alone
};

constexpr double kTarget = 1.05;

const Pair kPairs[] = {
    {"DeRegisterForReverseHB, no heartbeat (1 page)", "BM_DeRegisterForReverseHB_idle",
     "BM_bare_frame_touch", "BM_bare_frame"},
    {"OpenUsbSPDriverNode + CloseSPDriver (5 + 1 pages)", "BM_open_close_pair",
     "BM_bare_open_close_touch", "BM_bare_open_close"},
    {"SpCount query (1 page)", "BM_SpCount_query", "BM_bare_attach_touch_detach",
     "BM_bare_attach_detach"},
};

// Keeps the median of each benchmark's repetitions as it is reported.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median_ns[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

bool print_ratios(const MedianCollector& medians) {
  bool all_met = true;
  std::printf("\n%-50s %10s %13s %7s %12s %10s %11s\n", "figure", "library ns", "reference ns",
              "ratio", "target", "bare ns", "ratio bare");
  auto median = [&](const char* name) {
    auto found = medians.median_ns.find(name);
    return found == medians.median_ns.end() ? -1.0 : found->second;
  };
  for (const Pair& pair : kPairs) {
    double library = median(pair.library), reference = median(pair.reference);
    double bare = median(pair.bare_calls);
    if (library < 0 || reference < 0 || bare < 0) {
      std::printf("%-50s not measured\n", pair.figure);
      all_met = false;
      continue;
    }
    double ratio = library / reference;
    bool met = ratio <= kTarget;
    all_met = all_met && met;
    std::printf("%-50s %10.0f %13.0f %7.3f %5s%.2f %-6s %9.0f %11.3f\n", pair.figure, library,
                reference, ratio, "<=", kTarget, met ? "met" : "MISSED", bare, library / bare);
  }
  return all_met;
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
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  bench::ProcessRelay relay(4, false);
  int rc = OpenUsbSPDriverNode(&g_handle, 4, 0, nullptr, 0);
  if (rc != RC_SUCCESS) {
    std::fprintf(stderr, "open: %s\n", SplinkReturnCodeName(rc));
    return 2;
  }
  MedianCollector medians;
  benchmark::RunSpecifiedBenchmarks(&medians);
  CloseSPDriver(g_handle);
  benchmark::Shutdown();
  return print_ratios(medians) ? 0 : 1;
}
