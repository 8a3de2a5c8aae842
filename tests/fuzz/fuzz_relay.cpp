#include "fuzz_relay.h"

#include <algorithm>
#include <cstring>

#include "fake_platform.h"
#include "protocol/relay_side.h"
#include "protocol/words.h"

namespace splink::fuzz {

namespace {

using protocol::load;
using protocol::store;

constexpr size_t kSize = SPLINK_SHM_SIZE;
constexpr size_t kMaxWriteBytes = 64;
constexpr size_t kNodeWordOffsets[] = {
    offsetof(NodeBlock, State), offsetof(NodeBlock, EventWriteIndex),
    offsetof(NodeBlock, Reserved0), offsetof(NodeBlock, Reserved36)};

SharedRegion* region() { return fake::region(); }
bool usable(int32_t handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }
CallerRecord& record(int handle) { return region()->Records[handle - 1]; }

// Handle bytes of a place: 0 names handle 256.
size_t handle_from_byte(uint8_t b) { return b == 0 ? 256 : b; }

size_t read_place(ScriptReader& s) {
  switch (s.byte() % kPlaceCount) {
    case kHeaderWord:
      return (s.byte() % 14) * 4u;
    case kFreeWord:
      return offsetof(SharedRegion, Slots) + sizeof(HandleSlot) * handle_from_byte(s.byte()) +
             offsetof(HandleSlot, Free);
    case kRecordWord: {
      size_t handle = handle_from_byte(s.byte());
      size_t field = s.byte() % (sizeof(CallerRecord) / 4);
      return offsetof(SharedRegion, Records) + sizeof(CallerRecord) * (handle - 1) + 4 * field;
    }
    case kNodeWord: {
      size_t node = s.byte() % SPLINK_NODE_COUNT;
      return offsetof(SharedRegion, Nodes) + sizeof(NodeBlock) * node +
             kNodeWordOffsets[s.byte() % 4];
    }
    case kRingWord: {
      size_t node = s.byte() % SPLINK_NODE_COUNT;
      size_t slot = s.byte() % SPLINK_RING_SLOTS;
      size_t word = s.byte() % (SPLINK_RING_SLOT_SIZE / 4);
      return offsetof(SharedRegion, Nodes) + sizeof(NodeBlock) * node +
             offsetof(NodeBlock, EventRing) + SPLINK_RING_SLOT_SIZE * slot + 4 * word;
    }
    default:
      return (static_cast<uint32_t>(s.word()) % kSize) & ~size_t(3);
  }
}

Completion read_completion(ScriptReader& s) {
  Completion c;
  uint8_t flags = s.byte();
  c.echo = (flags & 1) != 0;
  c.set_reply_status = (flags & 2) != 0;
  c.frame_length = s.value();
  c.reply_status = s.byte();
  return c;
}

// Every place read_place names is a whole word of the region.
void write_word_at(size_t offset, int32_t value) { protocol::store_at(*region(), offset, value); }

// The reply as the relay leaves it: its length, the status in the record of
// the current handle, then IoComplete.
void complete(const Completion& c, int32_t status) {
  SharedRegion* r = region();
  int32_t length = c.frame_length;
  // The echo's length is the frame's own, unbounded: a relay may report any.
  if (c.echo) length = ((r->ExchangeArea[0] << 8) | r->ExchangeArea[1]) - 1;
  if (c.set_reply_status && length > 4 && length <= SPLINK_MAX_REPLY_LENGTH)
    r->ExchangeArea[2 + 4] = c.reply_status;
  sptools::complete_exchange(*r, sptools::load(r->CurrentHandle), length, status);
}

// Writes an event into the node's ring and raises EventReady (mode 0: for
// the handles waiting on the node, as the relay does; 1: for every handle
// registered on it; 2: for none).
void post_event(int node, int raise_mode, const std::vector<uint8_t>& message) {
  if (raise_mode == 0) return sptools::post_ring_event(*region(), node, message);
  sptools::write_ring_slot(*region(), node, message);
  if (raise_mode != 1) return;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    CallerRecord& rec = record(h);
    if (rec.EventsRegistered == 1 && rec.EventNode == node) rec.EventReady = 1;
  }
}

// Brings the region into the relay's working state, as a restart of the
// service in the middle of a run: the records keep what the library wrote
// in them apart from Pid and Node.
void start_service(const RelayCommand& c) {
  // The service it names has the segment attached, as the relay service does.
  if (c.d > 0) fake::world().segment_holders.insert(c.d);
  sptools::offer_service(*region(), {.sp_count = c.a,
                                     .ready_nodes = c.b,
                                     .service_pid = c.d,
                                     .free_handles = c.c,
                                     .clear_records = false});
}

}  // namespace

RelayCommand read_relay_command(ScriptReader& s) {
  RelayCommand c;
  c.action = s.byte() % kRelayCount;
  switch (c.action) {
    case kWriteWord:
      c.a = static_cast<int32_t>(read_place(s));
      c.b = s.value();
      break;
    case kWriteBytes:
      c.a = static_cast<int32_t>(static_cast<uint32_t>(s.word()) % kSize);
      c.bytes = s.bytes(kMaxWriteBytes);
      break;
    case kComplete:
      c.completion = read_completion(s);
      c.b = s.value();
      break;
    case kPostEvent:
      c.a = s.byte() % SPLINK_NODE_COUNT;
      c.b = s.byte() % 3;
      c.bytes = s.bytes(SPLINK_RING_SLOT_SIZE);
      break;
    case kPostReset:
      c.a = s.value();
      c.b = s.value();
      break;
    case kStartService:
      c.a = s.byte();
      c.b = s.byte() % (SPLINK_NODE_COUNT + 1);
      c.c = s.byte();
      c.d = s.value();
      break;
    case kForeignLock:
      c.a = s.byte();
      break;
  }
  return c;
}

Answer read_answer(ScriptReader& s) {
  Answer a;
  a.mode = s.byte() % kAnswerModeCount;
  a.delay = 1 + s.byte();
  a.status_count = 1 + s.byte() % a.statuses.size();
  for (size_t i = 0; i < a.status_count; ++i) a.statuses[i] = s.value();
  a.completion = read_completion(s);
  return a;
}

void Relay::reset() {
  answer_ = Answer();
  next_status_ = 0;
  pauses_ = 0;
  pending_.clear();
  pending_.shrink_to_fit();
  foreign_lock_ = false;
  readiness_off_ = false;
}

template <class Write>
void Relay::write(Write&& write_region) {
  if (audit_.running()) audit_.check_library_writes();
  write_region();
  if (audit_.running()) audit_.resnapshot();
}

void Relay::schedule(const RelayCommand& command, int delay) {
  if (delay == 0)
    apply(command);
  else
    pending_.emplace_back(pauses_ + delay, command);
}

void Relay::on_signal() {
  int32_t status = answer_.statuses[std::min(next_status_, answer_.status_count - 1)];
  ++next_status_;
  RelayCommand reply;
  reply.action = kComplete;
  reply.completion = answer_.completion;
  reply.b = status;
  if (answer_.mode == kAnswerAtOnce) apply(reply);
  if (answer_.mode == kAnswerLater) schedule(reply, answer_.delay);
}

void Relay::on_pause(bool apply_due) {
  ++pauses_;
  // Commands due now run in the order they were scheduled; applying one may
  // schedule another, so the list is taken apart first.
  std::vector<RelayCommand> due;
  auto first_later = std::stable_partition(pending_.begin(), pending_.end(),
                                           [&](const auto& p) { return p.first <= pauses_; });
  for (auto it = pending_.begin(); it != first_later; ++it) due.push_back(std::move(it->second));
  pending_.erase(pending_.begin(), first_later);
  for (const auto& command : due) {
    if (apply_due || command.action == kReleaseForeignLock) apply(command);
  }
}

void Relay::apply(const RelayCommand& c) {
  switch (c.action) {
    case kWriteWord:
      write([&] { write_word_at(static_cast<size_t>(c.a), c.b); });
      break;
    case kWriteBytes:
      write([&] {
        size_t n = std::min(c.bytes.size(), kSize - static_cast<size_t>(c.a));
        if (n) std::memcpy(fake::world().bytes + c.a, c.bytes.data(), n);
      });
      break;
    case kComplete:
      write([&] { complete(c.completion, c.b); });
      break;
    case kPostEvent:
      write([&] { post_event(c.a, c.b, c.bytes); });
      break;
    case kPostReset:
      write([&] { sptools::post_reset_event(*region(), c.a, c.b); });
      break;
    case kStartService:
      write([&] { start_service(c); });
      break;
    case kForeignLock:
      take_foreign_lock(c.a);
      break;
    case kReleaseForeignLock:
      release_foreign_lock();
      break;
  }
}

// Another process holds the lock file for `pauses` pauses. Only a free lock
// is taken, so the library's own take and release stay paired.
void Relay::take_foreign_lock(int pauses) {
  fake::World& w = fake::world();
  if (w.lock_held) return;
  w.lock_held = true;
  foreign_lock_ = true;
  RelayCommand release;
  release.action = kReleaseForeignLock;
  pending_.emplace_back(pauses_ + std::max(1, pauses), release);
}

void Relay::release_foreign_lock() {
  if (!foreign_lock_) return;
  fake::world().lock_held = false;
  foreign_lock_ = false;
}

void Relay::stop_waits(const OpContext& op) {
  SharedRegion* r = region();
  bool exchanges = op.kind == OpKind::data_io || op.kind == OpKind::register_hb;
  if (exchanges && load(r->IoComplete) == 0) write([&] { store(r->IoComplete, 1); });
  if (usable(op.handle)) {
    CallerRecord& rec = record(op.handle);
    if (op.kind == OpKind::register_events && load(rec.EventCancel) == 0)
      write([&] { store(rec.EventCancel, 1); });
    if (op.kind == OpKind::register_hb && load(rec.HeartbeatActive) != 0)
      write([&] { store(rec.HeartbeatActive, 0); });
  }
  release_foreign_lock();
}

void Relay::drive_readiness_off() {
  SharedRegion* r = region();
  if (load(r->SpCount) == 0) return;
  if (!readiness_off_) saved_sp_count_ = load(r->SpCount);
  readiness_off_ = true;
  write([&] { store(r->SpCount, 0); });
}

void Relay::restore_readiness() {
  if (!readiness_off_) return;
  store(region()->SpCount, saved_sp_count_);
  readiness_off_ = false;
}

}  // namespace splink::fuzz
