// Many client processes at once against the real simulator: exchanges from
// several threads per process, event readers on two nodes, a heartbeat, and
// opens and closes churning on other nodes. Every reply must be its own
// request's echo, every event must reach every reader in order, and the
// handle table must end exactly as the closes left it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "harness.h"

namespace splink::stress {
namespace {

constexpr int kNodes = 6;
constexpr int kEventNodes = 2;     // nodes 0 and 1 carry events
constexpr int kReaders = 4;        // processes; one waiting thread per event node
constexpr int kExchangers = 10;    // processes; one thread per exchange node
constexpr int kExchangeNodes = 3;  // nodes 0 to 2
constexpr int kExchangesPerThread = 5;
constexpr int kChurners = 3;  // processes opening and closing nodes 3 to 5
constexpr int kChurnFirstNode = 3;
constexpr int kMaxChurnCycles = 40;  // per churner, a pause apart
constexpr milliseconds kChurnPause(50);
constexpr int kChurnExchangeEvery = 4;  // cycles; the rest only open and close
constexpr int kEventsPerNode = 20;      // more than the ring's 16 slots
constexpr milliseconds kEventPeriod(400);
constexpr int kMaxOutstanding = 12;  // unread events per reader, below the ring's 16
constexpr int kExchangeKB = 4;       // holds the largest echo
constexpr int kCannedEvery = 4;      // one exchange in four gets a canned reply
constexpr size_t kCannedLength = 1800;
constexpr int kReaderKB = 1;
constexpr int kLogCapacity = 1024;
// Callers that find the lock taken retry a whole second later, so callers
// that start in the same instant keep colliding and are served about one a
// second. Real programs do not start in step: each thread starts at a random
// moment within this spread.
constexpr int kStartSpreadMs = 1000;

struct ReaderSlot {
  std::atomic<bool> filtering;  // passes the noise events over
  std::atomic<int> handle;
  std::atomic<int> delivered;
  std::atomic<int> last_seq;
  std::atomic<int> wrong;  // out of order, missing, or not byte for byte
  std::atomic<int> final_rc;
};

// One hold of a handle, from a successful open to its close, on the board's
// clock. The clock is read after the open returned and before the close
// began, so two holds of one handle can only look shorter than they were.
struct Hold {
  std::atomic<int> handle;
  std::atomic<int> buffer_kb;
  std::atomic<long> opened;
  std::atomic<long> closed;
  std::atomic<int> exchanged;
};

struct Board {
  std::atomic<long> clock;
  ReaderSlot readers[kReaders][kEventNodes];
  std::atomic<int> exchanges[kNodes];
  std::atomic<int> mismatches;
  std::atomic<int> refusals_checked;  // RC_ALREADY_OPEN and double closes
  std::atomic<int> churn_cycles;
  std::atomic<int> exchangers_done;
  std::atomic<bool> stop_churn;
  std::atomic<int> heartbeat_handle;
  std::atomic<int> heartbeat_rc;
  std::atomic<int> hold_count;
  Hold holds[kLogCapacity];
  FailureNotes failures;
};

// --- what the children do -------------------------------------------------------

void start_at_random_moment(std::mt19937& random) {
  std::this_thread::sleep_for(
      milliseconds(std::uniform_int_distribution<int>(0, kStartSpreadMs - 1)(random)));
}

// Opens `node` and logs the hold; the hold's index, or -1 (noted).
int open_logged(Board& board, int node, int buffer_kb, int* handle) {
  int rc = OpenSPDriverNode(handle, buffer_kb, node, nullptr, 0);
  if (rc != RC_SUCCESS) {
    board.failures.note("pid %d: open of node %d returned %d", getpid(), node, rc);
    SegmentView v;
    for (int h = 1; h <= 255; ++h)
      if (v.load(v.record(h).Pid) == getpid())
        board.failures.note("DEBUG h %d node %d free %d", h, v.load(v.record(h).Node),
                            v.free_word(h));
    return -1;
  }
  int index = board.hold_count.fetch_add(1);
  if (index >= kLogCapacity) {
    board.failures.note("more than %d holds: raise kLogCapacity", kLogCapacity);
    return -1;
  }
  Hold& hold = board.holds[index];
  hold.handle = *handle;
  hold.buffer_kb = buffer_kb;
  hold.closed = -1;
  hold.opened = board.clock.fetch_add(1);
  return index;
}

void close_logged(Board& board, int hold_index, int handle) {
  if (hold_index >= 0) board.holds[hold_index].closed = board.clock.fetch_add(1);
  int rc = CloseSPDriver(handle);
  if (rc != RC_SUCCESS)
    board.failures.note("pid %d: close of %d returned %d", getpid(), handle, rc);
}

// One exchange, counted and checked: an echo, or every so often a canned
// reply.
void exchange_checked(Board& board, int handle, int node, int hold_index, uint32_t tag,
                      std::mt19937& random) {
  bool canned = tag % kCannedEvery == kCannedEvery - 1;
  Bytes request = canned ? canned_request(node, random) : make_request(random, tag, {16, 4000});
  Bytes reply = canned ? canned_reply(node, kCannedLength) : echo_of(request);
  ExchangeResult result = exchange_expecting(handle, kExchangeKB, request, reply);
  if (result.rc != RC_SUCCESS) {
    board.failures.note("pid %d: exchange on node %d returned %d", getpid(), node, result.rc);
    return;
  }
  board.exchanges[node]++;
  if (hold_index >= 0) board.holds[hold_index].exchanged = 1;
  if (result.wrong_bytes != 0) {
    board.mismatches++;
    board.failures.note("tag %08x: %zu reply bytes wrong", tag, result.wrong_bytes);
  }
}

// Checks one delivered event against the next one this reader must get.
void check_event(ReaderSlot& slot, int node, const Bytes& buffer) {
  int seq = event_seq(buffer.data());
  int expected_seq = next_delivered_seq(slot.last_seq, slot.filtering);
  Bytes expected = make_event(node, expected_seq);
  bool exact = seq == expected_seq && std::equal(expected.begin(), expected.end(), buffer.begin());
  for (size_t i = expected.size(); exact && i < buffer.size(); ++i) exact = buffer[i] == 0;
  slot.wrong += !exact;
  slot.last_seq = seq >= 0 ? seq : expected_seq;
  slot.delivered++;
}

void read_events(Board& board, ReaderSlot& slot, int node) {
  const char* const filters[] = {kNoiseFilter};
  for (;;) {
    Bytes buffer(kReaderKB * 1024, 0);
    int rc = RegisterForEvents(slot.handle, buffer.data(), slot.filtering ? 1 : 0, filters);
    if (rc != RC_SUCCESS) {
      slot.final_rc = rc;
      if (rc != RC_DEREGISTERED) board.failures.note("reader node %d: rc %d", node, rc);
      return;
    }
    check_event(slot, node, buffer);
  }
}

int run_reader(Board& board, int reader) {
  std::mt19937 random(static_cast<unsigned>(5000 + reader));
  start_at_random_moment(random);
  int holds[kEventNodes];
  for (int node = 0; node < kEventNodes; ++node) {
    int handle = 0;
    holds[node] = open_logged(board, node, kReaderKB, &handle);
    if (holds[node] < 0) return 1;
    board.readers[reader][node].handle = handle;
  }
  std::vector<std::thread> threads;
  for (int node = 0; node < kEventNodes; ++node) {
    threads.emplace_back(read_events, std::ref(board), std::ref(board.readers[reader][node]), node);
  }
  for (std::thread& thread : threads) thread.join();
  for (int node = 0; node < kEventNodes; ++node) {
    close_logged(board, holds[node], board.readers[reader][node].handle);
  }
  return 0;
}

int run_exchanger(Board& board, int process, bool with_heartbeat) {
  int handles[kExchangeNodes];
  int holds[kExchangeNodes];
  for (int node = 0; node < kExchangeNodes; ++node) {
    holds[node] = open_logged(board, node, kExchangeKB, &handles[node]);
    if (holds[node] < 0) return 1;
  }
  std::thread heartbeat;
  if (with_heartbeat) {
    board.heartbeat_handle = handles[0];
    heartbeat = std::thread([&] { board.heartbeat_rc = RegisterForReverseHB(handles[0]); });
  }
  std::vector<std::thread> threads;
  for (int node = 0; node < kExchangeNodes; ++node) {
    threads.emplace_back([&, node] {
      std::mt19937 random(static_cast<unsigned>(process * 131 + node));
      start_at_random_moment(random);
      for (int i = 0; i < kExchangesPerThread; ++i) {
        uint32_t tag = static_cast<uint32_t>(process << 16 | node << 8 | i);
        exchange_checked(board, handles[node], node, holds[node], tag, random);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  board.exchangers_done++;
  if (heartbeat.joinable()) heartbeat.join();  // ends when the test deregisters it
  for (int node = 0; node < kExchangeNodes; ++node) close_logged(board, holds[node], handles[node]);
  return 0;
}

// Expects `rc` from a call that must be refused.
void expect_refusal(Board& board, const char* what, int rc, int expected) {
  board.refusals_checked++;
  if (rc != expected) board.failures.note("%s returned %d, not %d", what, rc, expected);
}

void churn_once(Board& board, int churner, std::mt19937& random) {
  int handles[3];
  int holds[3];
  for (int i = 0; i < 3; ++i) {
    int kb = std::uniform_int_distribution<int>(kExchangeKB, 32)(random);
    holds[i] = open_logged(board, kChurnFirstNode + i, kb, &handles[i]);
    if (holds[i] < 0) return;
  }
  int again = 0;
  expect_refusal(board, "second open of a node",
                 OpenSPDriverNode(&again, 1, kChurnFirstNode, nullptr, 0), RC_ALREADY_OPEN);
  int cycle = board.churn_cycles;
  if (cycle % kChurnExchangeEvery == 0) {
    int pick = cycle / kChurnExchangeEvery % 3;
    uint32_t tag = static_cast<uint32_t>(0x800000 | churner << 16 | cycle / kChurnExchangeEvery);
    exchange_checked(board, handles[pick], kChurnFirstNode + pick, holds[pick], tag, random);
  }
  for (int i = 0; i < 3; ++i) close_logged(board, holds[i], handles[i]);
  // The number may already be another churner's open handle: still refused.
  expect_refusal(board, "close of a closed handle", CloseSPDriver(handles[0]), RC_INVALID_HANDLE);
  board.churn_cycles++;
}

int run_churner(Board& board, int churner) {
  std::mt19937 random(static_cast<unsigned>(9000 + churner));
  start_at_random_moment(random);
  for (int cycle = 0; cycle < kMaxChurnCycles && !board.stop_churn; ++cycle) {
    if (board.failures.count != 0) return 1;
    churn_once(board, churner, random);
    std::this_thread::sleep_for(kChurnPause);
  }
  return 0;
}

// --- what the test process does ----------------------------------------------

// Posts the events of nodes 0 and 1 at a steady pace, holding an event back
// while any reader of its node would have more than kMaxOutstanding unread.
class EventPoster {
 public:
  EventPoster(const Simulator& sim, Board& board) : sim_(sim), board_(board) {
    for (int node = 0; node < kEventNodes; ++node)
      due_[node] = Clock::now() + node * kEventPeriod / 2;
  }

  bool done() const {
    for (int node = 0; node < kEventNodes; ++node)
      if (next_[node] < kEventsPerNode) return false;
    return true;
  }
  int held_back() const { return held_back_; }

  void step() {
    for (int node = 0; node < kEventNodes; ++node) {
      if (next_[node] == kEventsPerNode || Clock::now() < due_[node]) continue;
      if (throttled(node)) {
        if (!waiting_[node]) ++held_back_;
        waiting_[node] = true;
        due_[node] = Clock::now() + milliseconds(50);
        continue;
      }
      waiting_[node] = false;
      ControlAnswer answer = sim_.command(event_command(node, make_event(node, next_[node])));
      EXPECT_TRUE(answer.ok) << answer.text;
      ++next_[node];
      due_[node] += kEventPeriod;
    }
  }

 private:
  bool throttled(int node) const {
    for (const auto& reader : board_.readers)
      if (next_[node] - reader[node].last_seq > kMaxOutstanding) return true;
    return false;
  }

  const Simulator& sim_;
  Board& board_;
  int next_[kEventNodes] = {};
  Clock::time_point due_[kEventNodes];
  bool waiting_[kEventNodes] = {};
  int held_back_ = 0;  // events posted late so that no reader falls 16 behind
};

int last_delivered(const ReaderSlot& slot) {
  int last = kEventsPerNode - 1;
  return slot.filtering && is_noise(last) ? last - 1 : last;
}

int delivered_per_reader(const ReaderSlot& slot) {
  int count = 0;
  for (int seq = 0; seq < kEventsPerNode; ++seq) count += !slot.filtering || !is_noise(seq);
  return count;
}

int delivered_in_all(const Board& board) {
  int count = 0;
  for (const auto& reader : board.readers)
    for (const ReaderSlot& slot : reader) count += delivered_per_reader(slot);
  return count;
}

bool armed(const SegmentView& view, int handle) {
  return handle > 0 && view.load(view.record(handle).EventsRegistered) == 1 &&
         view.load(view.record(handle).EventWaiting) == 1;
}

bool all_readers_armed(const SegmentView& view, const Board& board) {
  for (const auto& reader : board.readers)
    for (const ReaderSlot& slot : reader)
      if (!armed(view, slot.handle)) return false;
  return true;
}

bool all_events_read(const Board& board) {
  for (const auto& reader : board.readers)
    for (const ReaderSlot& slot : reader)
      if (slot.last_seq < last_delivered(slot)) return false;
  return true;
}

// Ends every reader's wait from this process, as another program would.
void withdraw_readers(const SegmentView& view, Board& board) {
  for (auto& reader : board.readers) {
    for (ReaderSlot& slot : reader) {
      EXPECT_TRUE(eventually([&] { return armed(view, slot.handle); }, milliseconds(10000)));
      EXPECT_EQ(DeregisterForEvents(slot.handle), RC_SUCCESS) << "handle " << slot.handle;
    }
  }
}

void stop_heartbeat(const SegmentView& view, Board& board) {
  int handle = board.heartbeat_handle;
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(eventually([&] { return view.load(view.record(handle).HeartbeatActive) == 1; },
                         milliseconds(10000)));
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
}

// --- the checks at the end ----------------------------------------------------

bool is_reader_handle(const Board& board, int handle) {
  for (const auto& reader : board.readers)
    for (const ReaderSlot& slot : reader)
      if (slot.handle == handle) return true;
  return false;
}

// The last hold of each handle (by the board's clock), or -1.
std::vector<int> last_holds(const Board& board) {
  std::vector<int> last(SPLINK_MAX_HANDLE + 1, -1);
  for (int i = 0; i < std::min<int>(board.hold_count, kLogCapacity); ++i) {
    int handle = board.holds[i].handle;
    if (last[handle] < 0 || board.holds[i].opened > board.holds[last[handle]].opened)
      last[handle] = i;
  }
  return last;
}

void expect_holds_disjoint(const Board& board) {
  int count = std::min<int>(board.hold_count, kLogCapacity);
  ASSERT_LT(board.hold_count, kLogCapacity);
  for (int i = 0; i < count; ++i) {
    const Hold& a = board.holds[i];
    EXPECT_GE(a.closed, a.opened) << "handle " << a.handle << " never closed";
    for (int j = i + 1; j < count; ++j) {
      const Hold& b = board.holds[j];
      bool apart = a.closed < b.opened || b.closed < a.opened;
      EXPECT_TRUE(a.handle != b.handle || apart) << "handle " << a.handle << " held twice at once";
    }
  }
}

// The event words of a record that a reader registered and that was then
// withdrawn, or of one that was never registered (all zero).
void expect_event_words(const SegmentView& view, int handle, bool withdrawn) {
  const CallerRecord& r = view.record(handle);
  int32_t none = withdrawn ? -1 : 0;
  EXPECT_EQ(view.load(r.EventsRegistered), 0) << handle;
  EXPECT_EQ(view.load(r.EventWaiting), 0) << handle;
  EXPECT_EQ(view.load(r.EventCancel), 0) << handle;
  EXPECT_EQ(view.load(r.EventReady), 0) << handle;
  EXPECT_EQ(view.load(r.EventReadIndex), none) << handle;
  EXPECT_EQ(view.load(r.EventPid), none) << handle;
  EXPECT_EQ(view.load(r.EventHandle), none) << handle;
  EXPECT_EQ(view.load(r.EventNode), none) << handle;
}

void expect_table_as_closed(const SegmentView& view, const Board& board) {
  std::vector<int> last = last_holds(board);
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    const CallerRecord& r = view.record(handle);
    EXPECT_EQ(view.free_word(handle), 1) << handle;
    EXPECT_EQ(view.load(r.Pid), -1) << handle;
    EXPECT_EQ(view.load(r.Node), -1) << handle;
    EXPECT_EQ(view.load(r.HeartbeatActive), 0) << handle;
    expect_event_words(view, handle, is_reader_handle(board, handle));
    const Hold* hold = last[handle] >= 0 ? &board.holds[last[handle]] : nullptr;
    EXPECT_EQ(view.load(r.BufferSize), hold ? hold->buffer_kb * 1024 : 0) << handle;
    EXPECT_EQ(view.load(r.ExchangeStatus), hold ? (hold->exchanged ? 0 : -1) : 0) << handle;
  }
  EXPECT_EQ(view.free_word(SPLINK_HANDLE_SLOTS), 0) << "handle 256 is never offered";
}

void expect_header_idle(const SegmentView& view) {
  const SharedRegion& region = view.region();
  EXPECT_EQ(view.load(region.SpCount), kNodes);
  EXPECT_EQ(view.load(region.ResetInProgress), 0);
  EXPECT_EQ(view.load(region.IoComplete), 0);
  EXPECT_EQ(view.load(region.CurrentHandle), -1);
  EXPECT_EQ(view.load(region.CurrentNode), -1);
  EXPECT_EQ(view.load(region.CurrentExtra), -1);
  EXPECT_EQ(view.load(region.ResetEventCode), 0);
  EXPECT_EQ(view.load(region.ResetEventNode), -1);
}

// The simulator saw exactly our exchanges and heartbeats, all well framed.
void expect_simulator_counts(const Simulator& sim, const Board& board) {
  nlohmann::json stats = sim.stats();
  ASSERT_TRUE(stats.contains("requests")) << stats.dump();
  for (int node = 0; node < kNodes; ++node) {
    long long heartbeats = stats["heartbeats"][node];
    EXPECT_EQ(stats["requests"][node], board.exchanges[node] + heartbeats) << "node " << node;
    EXPECT_EQ(stats["answers"][node], stats["requests"][node]) << "node " << node;
    EXPECT_EQ(stats["bad_frames"][node], 0) << "node " << node;
    EXPECT_EQ(stats["events_posted"][node], node < kEventNodes ? kEventsPerNode : 0);
  }
  EXPECT_EQ(stats["requests_without_node"], 0);
}

void expect_readers_done(const Board& board) {
  for (const auto& reader : board.readers) {
    for (const ReaderSlot& slot : reader) {
      EXPECT_EQ(slot.delivered, delivered_per_reader(slot)) << "handle " << slot.handle;
      EXPECT_EQ(slot.wrong, 0) << "handle " << slot.handle;
      EXPECT_EQ(slot.final_rc, RC_DEREGISTERED) << "handle " << slot.handle;
    }
  }
}

TEST(ProcessStress, ManyProcessesExchangeReadEventsAndChurnHandles) {
  ASSERT_TRUE(in_private_namespace()) << "run through in_private_namespace.sh";
  Watchdog watchdog(kTestLimit);
  Simulator sim(kNodes);
  ASSERT_TRUE(sim.ready());
  SegmentView view;
  ASSERT_TRUE(view.attached());
  Shared<Board> board;
  for (auto& reader : board->readers)
    for (int node = 0; node < kEventNodes; ++node) {
      reader[node].last_seq = -1;
      // Half the readers filter: the others receive the noise events too.
      reader[node].filtering = (&reader - board->readers + node) % 2 == 0;
    }
  for (int node = 0; node < kNodes; ++node)
    ASSERT_TRUE(sim.command(canned_command(node, kCannedLength)).ok);
  Children children;
  Clock::time_point start = Clock::now();

  for (int r = 0; r < kReaders; ++r) children.spawn([&, r] { return run_reader(*board, r); });
  ASSERT_TRUE(eventually([&] { return all_readers_armed(view, *board); }, milliseconds(30000)))
      << board->failures.summary();
  for (int p = 0; p < kExchangers; ++p)
    children.spawn([&, p] { return run_exchanger(*board, p, p == 0); });
  for (int c = 0; c < kChurners; ++c) children.spawn([&, c] { return run_churner(*board, c); });

  EventPoster poster(sim, *board);
  Clock::time_point deadline = Clock::now() + milliseconds(60000);
  while ((!poster.done() || board->exchangers_done < kExchangers) && Clock::now() < deadline &&
         board->failures.count == 0) {
    poster.step();
    // Churn accompanies the exchanges; it ends with them.
    if (board->exchangers_done == kExchangers) board->stop_churn = true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(poster.done() && board->exchangers_done == kExchangers) << board->failures.summary();
  stop_heartbeat(view, *board);
  EXPECT_TRUE(eventually([&] { return all_events_read(*board); }, milliseconds(30000)));
  withdraw_readers(view, *board);
  EXPECT_EQ(children.wait_all(milliseconds(20000)), 0);
  double duration = seconds_since(start);

  EXPECT_EQ(board->failures.count, 0) << board->failures.summary();
  EXPECT_EQ(board->mismatches, 0);
  EXPECT_EQ(board->heartbeat_rc, RC_SUCCESS);
  EXPECT_GT(board->churn_cycles, 0);
  expect_readers_done(*board);
  EXPECT_FALSE(lock_file_present());
  expect_header_idle(view);
  expect_table_as_closed(view, *board);
  expect_holds_disjoint(*board);
  expect_simulator_counts(sim, *board);

  int events_wrong = 0;
  for (const auto& reader : board->readers)
    for (const ReaderSlot& slot : reader) events_wrong += slot.wrong;
  int exchanges = 0;
  for (const auto& count : board->exchanges) exchanges += count;
  long long heartbeats = sim.total("heartbeats");
  int events = delivered_in_all(*board);
  int holds = board->hold_count;
  int processes = kReaders + kExchangers + kChurners;
  int threads = kReaders * kEventNodes + kExchangers * kExchangeNodes + 1 + kChurners;
  long long operations = exchanges + heartbeats + events + 2LL * holds + board->refusals_checked +
                         kReaders * kEventNodes + 1;
  std::printf(
      "stress summary: %d processes, %d threads, %lld operations (%d exchanges, %lld heartbeats, "
      "%d events delivered, %d opens, %d closes, %d refusals, %d withdrawals), "
      "%d mismatches, %d events held back, %.1f s\n",
      processes, threads, operations, exchanges, heartbeats, events, holds, holds,
      board->refusals_checked.load(), kReaders * kEventNodes + 1,
      board->mismatches.load() + events_wrong, poster.held_back(), duration);
}

}  // namespace
}  // namespace splink::stress
