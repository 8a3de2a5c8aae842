// Benchmarks of the shipped library against the real simulator: timed loops
// over real processes, each figure set beside its reference measured in the
// same run. A gated ratio is the median of per-round ratios, each round
// measuring the figure and its reference back to back in alternating order
// (bench/paired.h); the medians beside it are for information.
//
//   splink-bench-live [--sim PATH] [exchange|layer|events|contention|scale]...
//
// Runs inside a private namespace (tests/integration/in_private_namespace.sh). Prints one table;
// exits 1 when a figure misses its target, 2 when it could not run.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bare_calls.h"
#include "paired.h"
#include "process_relay.h"
#include "sim_launcher.h"
#include "splink.h"
#include "splink.hpp"
#include "stats.h"

namespace {

using bench::now_ns;
using bench::Summary;

// ---------------------------------------------------------------------------
// The result table.
// ---------------------------------------------------------------------------

enum class Verdict { info, met, missed };

struct Row {
  std::string figure;
  std::string measured;
  std::string reference;
  std::string ratio;
  std::string target;
  Verdict verdict;
};

std::vector<Row> g_rows;
std::vector<std::string> g_gate_notes;  // how each paired gate was decided

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}
std::string ms(double ns) { return format("%.3f ms", ns / 1e6); }
std::string us(double ns) { return format("%.1f us", ns / 1e3); }
std::string ratio_text(double ratio) { return format("%.3f", ratio); }

void add_row(std::string figure, std::string measured, std::string reference, std::string ratio,
             std::string target, Verdict verdict) {
  g_rows.push_back({std::move(figure), std::move(measured), std::move(reference), std::move(ratio),
                    std::move(target), verdict});
}

void add_info(std::string figure, std::string measured, std::string reference = "",
              std::string ratio = "") {
  add_row(std::move(figure), std::move(measured), std::move(reference), std::move(ratio), "-",
          Verdict::info);
}

Verdict verdict_of(bool met) { return met ? Verdict::met : Verdict::missed; }

bool print_rows() {
  bool all_met = true;
  std::printf("\n%-52s %-24s %-24s %-8s %-14s %s\n", "figure", "measured", "reference", "ratio",
              "target", "");
  for (const Row& row : g_rows) {
    const char* verdict = row.verdict == Verdict::met      ? "met"
                          : row.verdict == Verdict::missed ? "MISSED"
                                                           : "";
    all_met = all_met && row.verdict != Verdict::missed;
    std::printf("%-52s %-24s %-24s %-8s %-14s %s\n", row.figure.c_str(), row.measured.c_str(),
                row.reference.c_str(), row.ratio.c_str(), row.target.c_str(), verdict);
  }
  for (const std::string& note : g_gate_notes) std::printf("%s\n", note.c_str());
  return all_met;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "splink-bench-live: %s\n", what.c_str());
  std::exit(2);
}

int open_or_die(uint32_t bufferKB, uint32_t node) {
  int handle = -1;
  int rc = OpenUsbSPDriverNode(&handle, bufferKB, node, nullptr, 0);
  if (rc != RC_SUCCESS) die(std::string("open: ") + SplinkReturnCodeName(rc));
  return handle;
}

void sleep_ns(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&t, &t) != 0) {
  }
}

// A small request: Type 1, two command bytes, one data byte.
constexpr unsigned char kRequest[] = {1, 2, 1, 0, 0, 0, 0x10, 0x20, 0x7F};

// Shared memory for results from forked workers, mapped before the fork.
template <class T>
T* shared_array(size_t count) {
  void* memory =
      mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) die("mmap failed");
  std::memset(memory, 0, sizeof(T) * count);
  return static_cast<T*>(memory);
}

using sptools::load;
using sptools::store;

pid_t fork_worker(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  if (child < 0) die("fork failed");
  return child;
}

// ---------------------------------------------------------------------------
// 1. Exchange round trip against its floor, and the simulator's answer time.
// ---------------------------------------------------------------------------

// The reads of /proc an exchange cannot avoid before it signals `service`:
// that it is not one of the caller's tasks, that it is in the caller's IPC
// namespace, and the start of its memory map, where its segment stands.
void signal_check_reads(pid_t service) {
  char task[48], theirs[48], maps[48], text[1024];
  std::snprintf(task, sizeof task, "/proc/self/task/%d", static_cast<int>(service));
  std::snprintf(theirs, sizeof theirs, "/proc/%d/ns/ipc", static_cast<int>(service));
  std::snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(service));
  struct stat info;
  stat(task, &info);
  if (readlink("/proc/self/ns/ipc", text, 64) < 0) die("readlink of our IPC namespace");
  if (readlink(theirs, text, 64) < 0) die("readlink of the simulator's IPC namespace");
  int fd = open(maps, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, text, sizeof text) <= 0) die("read of the simulator's maps");
  close(fd);
}

// What the protocol itself costs when the answer comes within the first
// poll: one 20 ms pause and the 1 to 10 us pause after the reply, timed
// with the same calls the library makes, and, with `service`, the reads of
// the check of whom to signal.
int64_t floor_sample(pid_t service = -1) {
  int64_t start = now_ns();
  if (service > 0) signal_check_reads(service);
  sleep_ns(20 * 1000 * 1000);
  double r = rand();
  sleep_ns(1000 * (1 + static_cast<int64_t>(10.0 * r / 2147483648.0)));
  return now_ns() - start;
}

// A request placed by hand, as the library places it, answered by the
// simulator: the time from SIGUSR1 to IoComplete, spinning.
int64_t raw_answer_sample(SharedRegion* region, int handle, pid_t service) {
  int fd = LockSharedMemory();
  if (fd < 0) die("lock for the raw exchange");
  store(region->CurrentNode, 0);
  store(region->CurrentHandle, handle);
  int length = sizeof kRequest;
  unsigned char* area = region->ExchangeArea;
  area[0] = 0;
  area[1] = static_cast<unsigned char>(length + 1);
  std::memcpy(area + 2, kRequest, sizeof kRequest);
  area[2 + length] = static_cast<unsigned char>(usb_cksum(kRequest, length));
  store(region->FrameLength, length + 1);
  store(region->IoComplete, 0);
  int64_t start = now_ns();
  kill(service, SIGUSR1);
  while (load(region->IoComplete) == 0) {
    if (now_ns() - start > 1000000000) die("the simulator did not answer a raw request in 1 s");
  }
  int64_t answered = now_ns() - start;
  store(region->IoComplete, 0);
  store(region->CurrentHandle, -1);
  store(region->CurrentNode, -1);
  UnLockSharedMemory(fd);
  return answered;
}

// One SystemDataIO round trip on `handle`, in nanoseconds.
int64_t timed_exchange(int handle, unsigned char* buffer) {
  std::memcpy(buffer, kRequest, sizeof kRequest);
  int64_t start = now_ns();
  int rc = SystemDataIO(handle, buffer, 0);
  int64_t took = now_ns() - start;
  if (rc != RC_SUCCESS) die(std::string("SystemDataIO: ") + SplinkReturnCodeName(rc));
  return took;
}

// The text of a gated ratio: the median of the per-round ratios. `figure`
// names it in the note printed below the table.
std::string gate_text(const bench::PairedRatios& ratios, const std::string& figure = "") {
  bench::PairedRatios::Result r = ratios.result();
  if (!figure.empty())
    g_gate_notes.push_back(figure + ": " + bench::gate_description(r.rounds) +
                           format(" (quartiles %.3f..", r.q1) + format("%.3f, ", r.q3) +
                           format("cv %.1f%%)", 100 * r.cv));
  return ratio_text(r.median);
}

void bench_exchange(const std::string& sim_path) {
  constexpr int kRounds = 150;
  constexpr int kRawSamples = 3000;
  bench::Simulator sim(sim_path, 1);
  int handle = open_or_die(4, 0);
  unsigned char buffer[4 * 1024];
  std::vector<double> library, floor, sleeps;
  bench::PairedRatios against_floor;
  for (int round = -5; round < kRounds; ++round) {  // five rounds of warm-up
    // The exchange and its floor back to back, in alternating order; the
    // pauses alone before or after the two.
    int64_t took = 0, reference = 0, sleeps_only = 0;
    if (bench::extra_first(round)) sleeps_only = floor_sample();
    if (bench::candidate_first(round)) {
      took = timed_exchange(handle, buffer);
      reference = floor_sample(sim.pid());
    } else {
      reference = floor_sample(sim.pid());
      took = timed_exchange(handle, buffer);
    }
    if (!bench::extra_first(round)) sleeps_only = floor_sample();
    if (round < 0) continue;
    library.push_back(static_cast<double>(took));
    floor.push_back(static_cast<double>(reference));
    sleeps.push_back(static_cast<double>(sleeps_only));
    against_floor.add(static_cast<double>(took), static_cast<double>(reference));
  }
  Summary lib = bench::summarize(library), ref = bench::summarize(floor);
  Summary bare = bench::summarize(sleeps);
  double gate = against_floor.result().median;
  add_row("SystemDataIO round trip, median", ms(lib.median), "floor " + ms(ref.median),
          gate_text(against_floor, "SystemDataIO round trip"), "<= 1.02", verdict_of(gate <= 1.02));
  add_info("SystemDataIO round trip, p99", ms(lib.p99), "floor " + ms(ref.p99),
           ratio_text(lib.p99 / ref.p99));
  add_info("  against the pauses alone, median", ms(lib.median), "pauses " + ms(bare.median),
           ratio_text(lib.median / bare.median));
  add_info("  floor against its nominal 20.0055 ms", ms(ref.median), "nominal 20.006 ms",
           ratio_text(ref.median / 20.0055e6));

  int segment = -1;
  SharedRegion* region = bench::attach_segment(&segment);
  std::vector<double> answers;
  for (int i = 0; i < kRawSamples; ++i)
    answers.push_back(static_cast<double>(raw_answer_sample(region, handle, sim.pid())));
  shmdt(region);
  Summary answer = bench::summarize(answers);
  add_info("sprelay-sim answer after SIGUSR1, median", us(answer.median));
  add_row("sprelay-sim answer after SIGUSR1, p99", us(answer.p99), "100 us",
          ratio_text(answer.p99 / 100e3), "< 100 us", verdict_of(answer.p99 < 100e3));
  add_info("  max of " + std::to_string(kRawSamples), us(answer.max));
  CloseSPDriver(handle);
}

// ---------------------------------------------------------------------------
// 1b. The same exchange through the C++ layer (splink.hpp) beside the C call.
// ---------------------------------------------------------------------------

// One exchange through the C call, the span send and the allocating send in
// each round: the C call and the span send back to back in alternating
// order, the allocating send before or after them.
void bench_layer(const std::string& sim_path) {
  constexpr int kRounds = 150;
  bench::Simulator sim(sim_path, 1);
  auto node = splink::Node::open(0, 4);
  if (!node) die("Node::open: " + node.error().message());
  std::vector<unsigned char> c_buffer(node->reply_buffer_size());
  std::vector<std::uint8_t> span_buffer(node->reply_buffer_size());
  std::vector<double> c_call, span_send, vector_send;
  bench::PairedRatios span_against_c, vector_against_c;
  auto time_c = [&] { return timed_exchange(node->handle(), c_buffer.data()); };
  auto time_span = [&] {
    int64_t start = now_ns();
    auto length = node->send(kRequest, span_buffer);
    int64_t took = now_ns() - start;
    if (!length || *length != sizeof kRequest) die("Node::send into a span failed");
    return took;
  };
  auto time_vector = [&] {
    int64_t start = now_ns();
    auto reply = node->send(kRequest);
    int64_t took = now_ns() - start;
    if (!reply || reply->size() != sizeof kRequest) die("Node::send failed");
    return took;
  };
  for (int round = -5; round < kRounds; ++round) {  // five rounds of warm-up
    int64_t c = 0, span = 0, vec = 0;
    if (bench::extra_first(round)) vec = time_vector();
    if (bench::candidate_first(round)) {
      span = time_span();
      c = time_c();
    } else {
      c = time_c();
      span = time_span();
    }
    if (!bench::extra_first(round)) vec = time_vector();
    if (round < 0) continue;
    c_call.push_back(static_cast<double>(c));
    span_send.push_back(static_cast<double>(span));
    vector_send.push_back(static_cast<double>(vec));
    span_against_c.add(static_cast<double>(span), static_cast<double>(c));
    vector_against_c.add(static_cast<double>(vec), static_cast<double>(c));
  }
  Summary c = bench::summarize(c_call), span = bench::summarize(span_send),
          vec = bench::summarize(vector_send);
  double gate = span_against_c.result().median;
  add_row("Node::send into a span, median", ms(span.median), "SystemDataIO " + ms(c.median),
          gate_text(span_against_c, "Node::send into a span"), "<= 1.01", verdict_of(gate <= 1.01));
  add_info("Node::send returning a vector, median", ms(vec.median), "SystemDataIO " + ms(c.median),
           gate_text(vector_against_c));
  add_info("Node::send into a span, p99", ms(span.p99), "SystemDataIO " + ms(c.p99),
           ratio_text(span.p99 / c.p99));
}

// ---------------------------------------------------------------------------
// 4. Event delivery: unread events without waits; a blocked wait's latency.
// ---------------------------------------------------------------------------

// The event with command bytes A0 k and one data byte k, in control form.
std::string event_command(int k) {
  const unsigned char event[] = {
      3, 2, 1, 0, 0, 0, 0xA0, static_cast<unsigned char>(k), static_cast<unsigned char>(k)};
  return "event --node 0 " + bench::hex_bytes(event, sizeof event);
}

bool is_event(const unsigned char* buffer, int k) {
  return buffer[0] == 3 && buffer[1] == 2 && buffer[6] == 0xA0 && buffer[7] == k;
}

double bare_frame_median_ns() {
  std::vector<double> samples;
  for (int i = 0; i < 300; ++i) {
    int64_t start = now_ns();
    void* address = bench::bare_attach();
    int fd = bench::bare_lock();
    if (!bench::attached(address) || fd < 0) die("bare frame failed");
    bench::touch_pages(address, 0, 0);
    bench::bare_end(address, fd);
    samples.push_back(static_cast<double>(now_ns() - start));
  }
  return bench::summarize(samples).median;
}

void unread_events(bench::Simulator& sim, int handle, unsigned char* buffer) {
  constexpr int kUnread = 15;  // 16 would bring the positions round to equal
  for (int k = 0; k < kUnread; ++k) sim.command(event_command(k));
  std::vector<double> calls;
  int64_t start = now_ns();
  for (int k = 0; k < kUnread; ++k) {
    int64_t call_start = now_ns();
    int rc = RegisterForEvents(handle, buffer, 0, nullptr);
    calls.push_back(static_cast<double>(now_ns() - call_start));
    if (rc != RC_SUCCESS || !is_event(buffer, k)) die("unread event " + std::to_string(k));
  }
  double total = static_cast<double>(now_ns() - start);
  Summary call = bench::summarize(calls);
  double frame = bare_frame_median_ns();
  add_row("15 unread events: 15 calls in all", ms(total), "one look 3 s", ratio_text(total / 3e9),
          "no wait", verdict_of(call.max < 1e9));
  add_info("  per call, median", us(call.median), "bare frame " + us(frame),
           ratio_text(call.median / frame));
}

void blocked_wait_latency(bench::Simulator& sim, int handle, unsigned char* buffer) {
  const double offsets_s[] = {0.25, 0.75, 1.25, 1.75, 2.25, 2.75};
  std::vector<double> latencies, beyond_look;
  int k = 100;
  for (double offset : offsets_s) {
    int64_t call_start = now_ns(), done = 0;
    int rc = -1;
    std::thread waiter([&] {
      rc = RegisterForEvents(handle, buffer, 0, nullptr);
      done = now_ns();
    });
    sleep_ns(static_cast<int64_t>(offset * 1e9));
    int64_t injected = now_ns();
    sim.command(event_command(k));
    waiter.join();
    if (rc != RC_SUCCESS || !is_event(buffer, k)) die("blocked wait did not deliver");
    latencies.push_back(static_cast<double>(done - injected));
    // The wait looks at once and then every 3 s: the event is due at the
    // first look after it came.
    int64_t looks = (injected - call_start) / 3000000000 + 1;
    beyond_look.push_back(static_cast<double>(done - (call_start + looks * 3000000000)));
    ++k;
  }
  Summary latency = bench::summarize(latencies), beyond = bench::summarize(beyond_look);
  double max_ratio = latency.max / 3e9;
  add_row("blocked wait: injection to delivery, max", ms(latency.max), "look period 3 s",
          ratio_text(max_ratio), "<= 1.01", verdict_of(max_ratio <= 1.01));
  add_info("  median of 6 injections (0.25..2.75 s in)", ms(latency.median), "look period 3 s",
           ratio_text(latency.median / 3e9));
  add_info("  delivery after the look that saw it, median", us(beyond.median));
}

void bench_events(const std::string& sim_path) {
  bench::Simulator sim(sim_path, 1);
  int handle = open_or_die(1, 0);
  unsigned char buffer[1024];
  // A pending reset event makes the first call register and return at once.
  sim.command("reset-event --node 0 --code 1");
  if (RegisterForEvents(handle, buffer, 0, nullptr) != RC_SUCCESS || buffer[8] != 16)
    die("first registration through a reset event");
  unread_events(sim, handle, buffer);
  blocked_wait_latency(sim, handle, buffer);
  CloseSPDriver(handle);
}

// ---------------------------------------------------------------------------
// 5. Contention: P processes exchanging at once.
// ---------------------------------------------------------------------------

constexpr int kMaxCallsPerWorker = 1024;

struct CallSample {
  int64_t start_ns;
  int64_t took_ns;
  int32_t rc;
};

struct Race {
  int32_t ready;
  int32_t go;
  int32_t stop;
  int32_t calls[8];
};

int exchange_worker(Race& race, CallSample* samples, int index, int pause_ms) {
  int handle = -1;
  if (OpenUsbSPDriverNode(&handle, 4, 0, nullptr, 0) != RC_SUCCESS) return 3;
  __atomic_add_fetch(&race.ready, 1, __ATOMIC_ACQ_REL);
  while (!load(race.go)) sleep_ns(100000);
  unsigned char buffer[4 * 1024];
  int count = 0;
  while (!load(race.stop) && count < kMaxCallsPerWorker) {
    std::memcpy(buffer, kRequest, sizeof kRequest);
    int64_t start = now_ns();
    int rc = SystemDataIO(handle, buffer, 0);
    samples[count++] = {start, now_ns() - start, rc};
    store(race.calls[index], count);
    if (pause_ms) sleep_ns(int64_t{pause_ms} * 1000000);
  }
  CloseSPDriver(handle);
  return 0;
}

// Buckets of call latency: how many calls waited for the lock, and how long.
std::string wait_buckets(const std::vector<double>& latencies) {
  int one = 0, two_to_five = 0, longer = 0;
  for (double ns : latencies) {
    if (ns >= 5e9) {
      ++longer;
    } else if (ns >= 2e9) {
      ++two_to_five;
    } else if (ns >= 1e9) {
      ++one;
    }
  }
  return std::to_string(one) + " / " + std::to_string(two_to_five) + " / " +
         std::to_string(longer) + " of " + std::to_string(latencies.size());
}

// The calls of one contention round, and the end of its window.
struct RoundResult {
  int processes;
  int pause_ms;
  int64_t start_ns, end_ns;
  std::vector<std::vector<CallSample>> calls;  // per process
};

// P workers, each with its own handle on node 0, exchange for `window_s`,
// pausing `pause_ms` after each exchange (0: back to back).
RoundResult run_contention_round(int processes, int pause_ms, double window_s) {
  size_t slots = static_cast<size_t>(processes) * kMaxCallsPerWorker;
  Race* race = shared_array<Race>(1);
  CallSample* samples = shared_array<CallSample>(slots);
  std::vector<pid_t> workers;
  for (int i = 0; i < processes; ++i)
    workers.push_back(fork_worker(
        [=] { return exchange_worker(*race, samples + i * kMaxCallsPerWorker, i, pause_ms); }));
  while (load(race->ready) < processes) sleep_ns(1000000);
  RoundResult result{processes, pause_ms, now_ns(), 0, {}};
  store(race->go, 1);
  sleep_ns(static_cast<int64_t>(window_s * 1e9));
  result.end_ns = now_ns();
  store(race->stop, 1);
  for (pid_t worker : workers) {
    int status = 0;
    waitpid(worker, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a contention worker failed");
  }
  for (int i = 0; i < processes; ++i) {
    const CallSample* first = samples + i * kMaxCallsPerWorker;
    result.calls.emplace_back(first, first + race->calls[i]);
  }
  munmap(race, sizeof(Race));
  munmap(samples, sizeof(CallSample) * slots);
  return result;
}

void report_contention_round(const RoundResult& round) {
  std::vector<double> latencies;
  int completed_in_window = 0, failed = 0, fewest = kMaxCallsPerWorker, most = 0;
  for (const std::vector<CallSample>& calls : round.calls) {
    int succeeded = 0;
    for (const CallSample& call : calls) {
      latencies.push_back(static_cast<double>(call.took_ns));
      if (call.rc != RC_SUCCESS) ++failed;
      if (call.rc == RC_SUCCESS && call.start_ns + call.took_ns <= round.end_ns) ++succeeded;
    }
    completed_in_window += succeeded;
    fewest = std::min(fewest, succeeded);
    most = std::max(most, succeeded);
  }
  std::string buckets = wait_buckets(latencies);
  Summary latency = bench::summarize(latencies);
  double throughput =
      completed_in_window / (static_cast<double>(round.end_ns - round.start_ns) / 1e9);
  std::string mode =
      round.pause_ms ? ", " + std::to_string(round.pause_ms) + " ms apart: " : ", back to back: ";
  add_info("P=" + std::to_string(round.processes) + mode + "exchanges/s",
           format("%.1f /s", throughput), "one at a time: 50 /s", ratio_text(throughput / 50.0));
  add_info("  exchanges per process, fewest .. most",
           std::to_string(fewest) + " .. " + std::to_string(most));
  add_info("  latency median / p99 / max",
           ms(latency.median) + " / " + ms(latency.p99) + " / " + ms(latency.max));
  add_info("  calls waiting 1-2 s / 2-5 s / >= 5 s",
           buckets + (failed ? ", " + std::to_string(failed) + " failed" : ""));
}

void bench_contention(const std::string& sim_path) {
  bench::Simulator sim(sim_path, 1);
  for (int pause_ms : {0, 200})
    for (int processes : {2, 4, 8})
      report_contention_round(run_contention_round(processes, pause_ms, 5.0));
}

// ---------------------------------------------------------------------------
// 6. Scale: the handle table full, and the open's scans at a full table.
// ---------------------------------------------------------------------------

constexpr int kScaleProcesses = 16;

struct Fill {
  int32_t ready;
  int32_t go;
  int32_t done;
  int32_t opened[kScaleProcesses];
  int32_t refused[kScaleProcesses];  // RC_OPEN_FAILED: no handle free
  int64_t open_ns[kScaleProcesses][SPLINK_NODE_COUNT];
};

int fill_worker(Fill& fill, int index) {
  __atomic_add_fetch(&fill.ready, 1, __ATOMIC_ACQ_REL);
  while (!load(fill.go)) sleep_ns(100000);
  int handles[SPLINK_NODE_COUNT];
  int count = 0;
  for (uint32_t node = 0; node < SPLINK_NODE_COUNT; ++node) {
    int64_t start = now_ns();
    int rc = OpenUsbSPDriverNode(&handles[count], 1, node, nullptr, 0);
    fill.open_ns[index][node] = now_ns() - start;
    if (rc == RC_SUCCESS) ++count;
    if (rc == RC_OPEN_FAILED) ++fill.refused[index];
  }
  fill.opened[index] = count;
  __atomic_add_fetch(&fill.done, 1, __ATOMIC_ACQ_REL);
  // The handles stay taken: the simulator's segment goes with it.
  return 0;
}

// An open at a full table fails after both scans (the duplicate check over
// 255 records and the free-handle search over 255 slots); the reference is
// the same system calls with the same pages read.
void full_table_open_cost() {
  std::vector<double> library, bare;
  for (int i = 0; i < 400; ++i) {
    int handle = -1;
    int64_t start = now_ns();
    int rc = OpenUsbSPDriverNode(&handle, 1, 15, nullptr, 0);
    library.push_back(static_cast<double>(now_ns() - start));
    if (rc != RC_OPEN_FAILED) die("open at a full table did not fail");
    start = now_ns();
    void* address = bench::bare_attach();
    int fd = bench::bare_lock();
    if (!bench::attached(address) || fd < 0) die("bare frame failed");
    bench::touch_pages(address, 0, bench::kOpenLastPage);
    (void)getpid();
    bench::bare_end(address, fd);
    bare.push_back(static_cast<double>(now_ns() - start));
  }
  Summary lib = bench::summarize(library), ref = bench::summarize(bare);
  add_info("open at a full table (both scans), median", us(lib.median),
           "calls+pages " + us(ref.median), ratio_text(lib.median / ref.median));
  add_info("  the scans' own cost (difference)", us(lib.median - ref.median));
}

void bench_scale(const std::string& sim_path) {
  bench::Simulator sim(sim_path, SPLINK_NODE_COUNT);
  Fill* fill = shared_array<Fill>(1);
  std::vector<pid_t> workers;
  for (int i = 0; i < kScaleProcesses; ++i)
    workers.push_back(fork_worker([=] { return fill_worker(*fill, i); }));
  while (load(fill->ready) < kScaleProcesses) sleep_ns(1000000);
  int64_t start = now_ns();
  store(fill->go, 1);
  while (load(fill->done) < kScaleProcesses) sleep_ns(1000000);
  double fill_ns = static_cast<double>(now_ns() - start);
  int opened = 0, refused = 0;
  std::vector<double> opens;
  for (int i = 0; i < kScaleProcesses; ++i) {
    opened += fill->opened[i];
    refused += fill->refused[i];
    for (int node = 0; node < SPLINK_NODE_COUNT; ++node)
      opens.push_back(static_cast<double>(fill->open_ns[i][node]));
  }
  Summary open = bench::summarize(opens);
  bool full = opened == SPLINK_MAX_HANDLE && refused == 1;
  add_row("16 processes x 16 nodes: handles opened",
          std::to_string(opened) + " + " + std::to_string(refused) + " refused", "255 + 1", "",
          "table full", verdict_of(full));
  add_info("  time to fill the table, 16 at once", ms(fill_ns));
  add_info("  per open median / p99 / max",
           us(open.median) + " / " + ms(open.p99) + " / " + ms(open.max));
  for (pid_t worker : workers) waitpid(worker, nullptr, 0);
  full_table_open_cost();
  munmap(fill, sizeof(Fill));
}

}  // namespace

int main(int argc, char** argv) {
  bench::require_private_namespace(argv[0]);
  std::string sim_path = SPRELAY_SIM_PATH;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sim" && i + 1 < argc) {
      sim_path = argv[++i];
    } else if (arg == "exchange" || arg == "layer" || arg == "events" || arg == "contention" ||
               arg == "scale") {
      sections.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: %s [--sim PATH] [exchange|layer|events|contention|scale]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (sections.empty()) sections = {"exchange", "layer", "events", "contention", "scale"};
  debug = 0;
  for (const std::string& section : sections) {
    std::fprintf(stderr, "splink-bench-live: %s...\n", section.c_str());
    if (section == "exchange") bench_exchange(sim_path);
    if (section == "layer") bench_layer(sim_path);
    if (section == "events") bench_events(sim_path);
    if (section == "contention") bench_contention(sim_path);
    if (section == "scale") bench_scale(sim_path);
  }
  return print_rows() ? 0 : 1;
}
