// Writes the hand-made seed corpus: one file per scenario, each a region
// followed by a script that first brings the relay into its working state
// (where the scenario wants it) and then reaches one group of operations.
// The region is zero except for a marker in the ranges the library must
// never write (reserved words, the exchange area past the largest frame), so
// that a stray write shows even when it stores zeros; one scenario keeps a
// wholly zero region, as a freshly created segment is. Usage:
// splink_fuzz_seeds DIR
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "script.h"

using namespace splink::fuzz;

namespace {

using Bytes = std::vector<uint8_t>;

// The first six bytes are a header: the second byte is one length and the next two are DataLength,
// low byte first. Here 6 + 2 + 1 gives the nine bytes present.
const Bytes kRequest = {1, 2, 1, 0, 0, 0, 9, 9, 7};
const Bytes kEvent = {4, 2, 1, 0, 0, 0, 9, 9, 1};
const Bytes kOtherEvent = {4, 2, 0, 0, 0, 0, 8, 8};
const Bytes kOversizedRequest = {1, 255, 0xFF, 0xFF, 0, 0};
const Bytes kLargestRequest = {1, 0, 0xF9, 0x0F, 0, 0};  // DataLength 4089: L = 4096
// Declares 6 + 200 + 100 = 306 bytes, more than a 256-byte ring slot holds, while only nine are
// given.
const Bytes kEventClaimingTooMuch = {4, 200, 100, 0, 0, 0, 1, 2, 3};

// An event of `length` bytes as its header declares it; its first 250 bytes
// are given (the slot's rest stays zero).
Bytes long_event(int length) {
  // DataLength is what remains after the six header bytes and the two that the second byte
  // declares, so length must be at least 8; 257 gives 249. The vector always ends up 250 bytes
  // long, and only the header follows length.
  int data = length - 6 - 2;
  Bytes event = {4, 2, static_cast<uint8_t>(data & 0xFF), static_cast<uint8_t>(data >> 8), 0, 0};
  for (size_t i = event.size(); i < 250; ++i) event.push_back(static_cast<uint8_t>(i));
  return event;
}

constexpr uint8_t kHandleZero = special_handle(0);
constexpr uint8_t kHandle256 = special_handle(3);
constexpr uint8_t kHandle257 = special_handle(4);
constexpr uint8_t kOtherPid = special_pid(0);
constexpr int32_t kServicePid = 777;

// The caller's buffer for SystemDataIO and RegisterForEvents: n KB, or
// exactly n bytes.
struct CallerBuffer {
  int kb = SPLINK_MAX_BUFFER_KB;
  int32_t bytes = 0;  // > 0: this size in bytes instead
  uint8_t flags() const { return bytes > 0 ? kExactCallerBuffer : caller_buffer_kb(kb); }
};
constexpr CallerBuffer buffer_kb(int n) { return {n, 0}; }
constexpr CallerBuffer buffer_bytes(int32_t n) { return {0, n}; }

// Script building blocks, named after what they do.
struct Script : ScriptWriter {
  // The writer's own steps, returning the Script for chaining.
  Script& op(Op o) {
    // The qualified call is needed because these methods hide the base ones; an unqualified op()
    // would call itself without end. Returning Script& lets open() and the other building blocks
    // follow in a chain.
    return step([&] { ScriptWriter::op(o); });
  }
  Script& byte(uint8_t b) {
    return step([&] { ScriptWriter::byte(b); });
  }
  Script& value(int32_t v) {
    return step([&] { ScriptWriter::value(v); });
  }
  Script& bytes(const Bytes& b) {
    return step([&] { ScriptWriter::bytes(b); });
  }
  template <class F>
  Script& step(F f) {
    f();
    return *this;
  }

  // Writes only the part common to the relay actions. The caller must append the action's operands
  // straight away, or the reader would take the next op's bytes for them.
  Script& relay(uint8_t delay, RelayAction action) {
    op(kRelay).byte(delay).byte(action);
    return *this;
  }
  Script& start(uint8_t sp_count = 2, uint8_t ready = 2, uint8_t free = 255,
                int32_t service_pid = kServicePid) {
    relay(0, kStartService).byte(sp_count).byte(ready).byte(free).value(service_pid);
    return *this;
  }
  Script& open(uint8_t node_byte = node(0), uint8_t kb_byte = kb(1)) {
    op(kOpenNode).byte(1).byte(kb_byte).byte(node_byte);
    return *this;
  }
  Script& open_usb(uint8_t flags, uint8_t kb_byte, uint8_t node_byte) {
    op(kOpenUsb).byte(flags).byte(kb_byte).byte(node_byte);
    return *this;
  }
  Script& close(uint8_t handle) {
    op(kClose).byte(handle);
    return *this;
  }
  Script& data_io(uint8_t handle, const Bytes& request = kRequest, bool null_buffer = false) {
    op(kDataIO).byte(handle).byte(null_buffer).bytes(request);
    return *this;
  }
  Script& data_io_in(uint8_t handle, CallerBuffer buffer, const Bytes& request = kRequest) {
    op(kDataIO).byte(handle).byte(buffer.flags());
    if (buffer.bytes > 0) value(buffer.bytes);
    bytes(request);
    return *this;
  }
  Script& answer(AnswerMode mode, const std::vector<int32_t>& statuses, bool echo = true,
                 int32_t frame_length = 0, int reply_status = -1, uint8_t delay = 0) {
    // statuses must not be empty. Its size goes out minus one, so {21, 22, 0} writes 2 and then
    // three values, while an empty list would wrap to 255 with no values behind it.
    op(kAnswer).byte(mode).byte(delay).byte(static_cast<uint8_t>(statuses.size() - 1));
    for (int32_t s : statuses) value(s);
    // Bit 0 asks for an echo and bit 1 marks reply_status as given. The status byte is written
    // either way to keep the layout fixed: the default -1 goes out as 255 with bit 1 clear, while
    // 7 with an echo gives flags 3.
    uint8_t flags = (echo ? 1 : 0) | (reply_status >= 0 ? 2 : 0);
    byte(flags).value(frame_length).byte(static_cast<uint8_t>(reply_status));
    return *this;
  }
  Script& record_word(uint8_t delay, uint8_t handle, uint8_t field, int32_t v) {
    relay(delay, kWriteWord).byte(kRecordWord).byte(handle).byte(field).value(v);
    return *this;
  }
  Script& header_word(uint8_t delay, uint8_t word_index, int32_t v) {
    relay(delay, kWriteWord).byte(kHeaderWord).byte(word_index).value(v);
    return *this;
  }
  Script& node_word(uint8_t delay, uint8_t n, uint8_t which, int32_t v) {
    relay(delay, kWriteWord).byte(kNodeWord).byte(n).byte(which).value(v);
    return *this;
  }
  Script& post_event(uint8_t delay, uint8_t n, const Bytes& message, uint8_t raise = 0) {
    relay(delay, kPostEvent).byte(n).byte(raise).bytes(message);
    return *this;
  }
  Script& post_reset(uint8_t delay, int32_t n, int32_t code) {
    relay(delay, kPostReset).value(n).value(code);
    return *this;
  }
  // count is the number the library is told and filters.size() the number written, and nothing
  // here makes them agree, so a script can claim filters it does not supply. An empty entry
  // becomes kNullFilter, so a filter of length zero cannot be expressed.
  Script& register_events(uint8_t handle, uint8_t flags = 0, uint8_t count = filter_count(0),
                          const std::vector<Bytes>& filters = {}) {
    op(kRegisterEvents).byte(handle).byte(flags).byte(count);
    byte(static_cast<uint8_t>(filters.size()));
    for (const auto& f : filters) {
      if (f.empty())
        byte(kNullFilter);
      else
        bytes(f);
    }
    return *this;
  }
  Script& register_events_in(uint8_t handle, CallerBuffer buffer) {
    op(kRegisterEvents).byte(handle).byte(buffer.flags());
    if (buffer.bytes > 0) value(buffer.bytes);
    byte(filter_count(0)).byte(0);
    return *this;
  }
  Script& handle_op(Op o, uint8_t handle) {
    op(o).byte(handle);
    return *this;
  }
  Script& world(WorldAction action, uint8_t arg = 0) {
    op(kWorld).byte(action);
    if (action != kClearFailures) byte(arg);
    return *this;
  }
  Script& process(int32_t pid, ProcessKind kind, int32_t group = 0) {
    op(kWorld).byte(kSetProcess).value(pid).byte(kind);
    if (kind == kThreadOf) value(group);
    return *this;
  }
  Script& service_pid(int32_t pid) {
    return header_word(0, static_cast<uint8_t>(offsetof(SharedRegion, ServicePid) / 4), pid);
  }
  Script& budget(int pauses) {
    // Budgets are encoded in steps of 8 from 8 up: 24 gives 2, 40 gives 4 and 300 gives 36, the
    // same as 296. The range is 8 to 2047, because 2048 would give 0xFF, the code for kLongBudget.
    return world(kSetBudget, pauses == kLongBudget ? 0xFF : static_cast<uint8_t>((pauses - 8) / 8));
  }
  Script& foreign_lock(uint8_t delay, uint8_t pauses) {
    relay(delay, kForeignLock).byte(pauses);
    return *this;
  }
  Script& fail_call(uint8_t call, uint8_t k_minus_1, bool from_on) {
    world(kFailCall, call).byte(k_minus_1).byte(from_on);
    return *this;
  }
};

// Record field bytes (word index within a CallerRecord).
constexpr uint8_t kBufferSizeField = 1;
// These indices follow the layout of CallerRecord by hand. A field inserted ahead of one would
// make the scenarios write a different word, with no compile error.
constexpr uint8_t kHeartbeatField = 4;
constexpr uint8_t kWaitingField = 7;
constexpr uint8_t kReadIndexField = 8;
// Header word indices.
constexpr uint8_t kResetInProgressWord = 2;
constexpr uint8_t kResetEventCodeWord = 12;
// Node word selectors: State, EventWriteIndex.
constexpr uint8_t kState = 0;
constexpr uint8_t kWriteIndex = 1;

constexpr uint8_t kMarker = 0xEE;

void mark(std::vector<uint8_t>& region, size_t offset, size_t length) {
  std::fill_n(region.begin() + static_cast<std::ptrdiff_t>(offset), length, kMarker);
}

std::vector<uint8_t> marked_region() {
  std::vector<uint8_t> region(kRegionBytes, 0);
  for (size_t word : {offsetof(SharedRegion, Reserved0), offsetof(SharedRegion, Reserved4),
                      offsetof(SharedRegion, Reserved36), offsetof(SharedRegion, Reserved44)})
    mark(region, word, 4);
  // Goes up to and including SPLINK_HANDLE_SLOTS because the table has one slot more than that:
  // slot h belongs to handle h, which leaves slot 0 in front.
  for (size_t h = 0; h <= SPLINK_HANDLE_SLOTS; ++h)
    mark(region, offsetof(SharedRegion, Slots) + sizeof(HandleSlot) * h, 4);
  mark(region, offsetof(SharedRegion, Reserved2112), sizeof(SharedRegion::Reserved2112));
  for (size_t n = 0; n < SPLINK_NODE_COUNT; ++n) {
    size_t block = offsetof(SharedRegion, Nodes) + sizeof(NodeBlock) * n;
    mark(region, block + offsetof(NodeBlock, Reserved0), 4);
    mark(region, block + offsetof(NodeBlock, Reserved8), sizeof(NodeBlock::Reserved8));
    mark(region, block + offsetof(NodeBlock, Reserved36), 4);
    mark(region, block + offsetof(NodeBlock, Reserved4136), sizeof(NodeBlock::Reserved4136));
  }
  // The largest frame fills exchange bytes 0 to 4097, so the marker starts at 4098. RegionAudit
  // draws the same border with kExchangeWritable, and the two must move together.
  size_t frame_end = SPLINK_MAX_FRAME_LENGTH + 2;
  mark(region, offsetof(SharedRegion, ExchangeArea) + frame_end, SPLINK_EXCHANGE_SIZE - frame_end);
  return region;
}

std::vector<std::pair<std::string, Script>> scenarios() {
  std::vector<std::pair<std::string, Script>> all;
  // The reference points into the vector, and the next add may move its elements, so each script
  // has to be completed in the statement that adds it.
  auto add = [&](const char* name) -> Script& { return all.emplace_back(name, Script()).second; };
  const uint8_t h0 = opened_handle(0), h1 = opened_handle(1);

  add("open-close").start().open().close(h0).close(h0);
  add("open-variants").start().open_usb(3, kb(32), node(1)).op(kOpenDriver).byte(1).byte(kb(4));
  add("open-bad-arguments")
      .start()
      .open(node(0), special_kb(0))
      .open(node(0), special_kb(1))
      .open(special_node(0))
      .open_usb(1, kb(1), special_node(1));
  add("count-query").start(3).open_usb(2, kb(1), node(0)).open_usb(0, kb(1), node(0));
  add("count-query-driver").start().op(kOpenDriver).byte(0).byte(kb(1));
  add("not-ready").open().close(h0).handle_op(kDeregisterEvents, plain_handle(1));
  add("node-not-ready").start(2, 1).open(node(1)).node_word(3, 1, kState, 1).open(node(1));
  // Both writes are queued ahead of the open because the script cannot act while a call runs: the
  // flag is up when the open begins, and the write with delay 4 takes it down during the wait.
  add("reset-in-progress")
      .start()
      .header_word(0, kResetInProgressWord, 1)
      .header_word(4, kResetInProgressWord, 0)
      .open();
  add("table-full").start(2, 2, 0).open().start(2, 2, 1).open(node(0)).open(node(0)).open(node(1));
  add("handle-256-only")
      .start(2, 2, 0)
      .relay(0, kWriteWord)
      .byte(kFreeWord)
      .byte(0)
      .value(1)
      .open()
      .op(kGetHandle);
  add("two-processes")
      .start()
      .open()
      .world(kSetPid, 1)
      .close(h0)
      .data_io(h0)
      .open()
      .world(kSetPid, 0)
      .close(h0);
  add("exchange-echo").start().open().data_io(h0);
  add("exchange-largest-frame")
      .start()
      .open(node(0), kb(32))
      .data_io(h0, kLargestRequest)
      .answer(kAnswerAtOnce, {0}, false, 4262)
      .data_io(h0, kLargestRequest);
  add("exchange-bad-arguments")
      .start()
      .open()
      .data_io(h0, kRequest, true)
      .data_io(kHandleZero)
      .data_io(kHandle256)
      .data_io(plain_handle(9))
      .data_io(h0, kOversizedRequest);
  add("exchange-busy-then-ok").start().open().answer(kAnswerAtOnce, {21, 22, 0}).data_io(h0);
  add("exchange-five-failures").start().open().answer(kAnswerAtOnce, {3}).data_io(h0).open(node(1));
  // open() asks for 1 KB by default, so 1025 is the smallest reply length that exceeds a
  // BufferSize of 1024.
  add("exchange-reply-too-long").start().open().answer(kAnswerAtOnce, {0}, false, 1025).data_io(h0);
  // The 32 KB buffer keeps BufferSize from being what stops 4263, one more than the 4262 used
  // elsewhere for a long reply. -1 is below the range, and INT32_MAX overflows if anything is
  // added to it.
  add("exchange-hostile-lengths")
      .start()
      .open(node(0), kb(32))
      .answer(kAnswerAtOnce, {0}, false, -1)
      .data_io(h0)
      .answer(kAnswerAtOnce, {0}, false, 4263)
      .data_io(h0)
      .answer(kAnswerAtOnce, {0}, false, INT32_MAX)
      .data_io(h0);
  add("exchange-no-answer").start().open().answer(kAnswerNone, {0}).budget(40).data_io(h0);
  add("exchange-completion-timeout")
      .start()
      .open()
      .answer(kAnswerNone, {0})
      .budget(kLongBudget)
      .data_io(h0);
  add("exchange-late-answer").start().open().answer(kAnswerLater, {0}, true, 0, -1, 3).data_io(h0);
  // To kill(), pid 0 means the caller's whole process group and -1 every process it may signal, so
  // neither value can stand for one service process.
  add("exchange-service-pid")
      .start(2, 2, 255, 0)
      .open()
      .data_io(h0)
      .start(2, 2, 255, -1)
      .open()
      .data_io(h0);
  add("exchange-not-ready")
      .start()
      .open()
      .header_word(0, kResetInProgressWord, 1)
      .budget(300)
      .data_io(h0);
  add("exchange-node-not-ready").start().open().node_word(0, 0, kState, 2).data_io(h0);
  add("events-delivered").start().open().post_event(2, 0, kEvent).register_events(h0);
  // The first call runs out of its budget with no event posted but leaves the handle registered,
  // so both events are then pending for it and the last two calls can take one each.
  add("events-pending")
      .start()
      .open()
      .budget(24)
      .register_events(h0)
      .post_event(0, 0, kEvent, 2)
      .post_event(0, 0, kOtherEvent, 2)
      .register_events(h0)
      .register_events(h0);
  // Of the two pending events kEvent contains 9, 9 and kOtherEvent does not, and 7 occurs in
  // neither, so one event can pass the filters and one cannot.
  add("events-filtered")
      .start()
      .open()
      .budget(40)
      .register_events(h0)
      .post_event(0, 0, kEvent, 2)
      .post_event(0, 0, kOtherEvent, 2)
      .register_events(h0, 0, filter_count(2), {{9, 9}, {7}});
  add("events-too-long")
      .start()
      .open()
      .budget(40)
      .register_events(h0)
      .record_word(0, 1, kBufferSizeField, static_cast<int32_t>(kEvent.size()))
      .post_event(0, 0, kEvent, 2)
      .register_events(h0)
      .post_event(0, 0, kEventClaimingTooMuch, 2)
      .record_word(0, 1, kBufferSizeField, 1024)
      .register_events(h0);
  // The first code is there before the call and the second arrives during the wait. Both need more
  // than one byte, and 256 has a low byte of 0, which would read as no reset if cut to eight bits.
  add("events-reset")
      .start()
      .open()
      .post_reset(0, 0, 0x1234)
      .register_events(h0)
      .post_reset(3, 0, 256)
      .register_events(h0);
  add("events-withdrawn")
      .start()
      .open()
      .budget(24)
      .register_events(h0)
      .handle_op(kDeregisterEvents, h0)
      .handle_op(kDeregisterEvents, h0)
      .register_events(h0);
  // 99 and -5 both lie outside the 16-slot ring, and a plain remainder would bring back only one
  // of them: 99 % 16 is 3, but -5 % 16 stays -5 in C++.
  add("events-hostile-read-index")
      .start()
      .open()
      .budget(24)
      .register_events(h0)
      .record_word(0, 1, kReadIndexField, 99)
      .post_event(0, 0, kEvent, 2)
      .register_events(h0)
      .record_word(0, 1, kReadIndexField, -5)
      .node_word(0, 0, kWriteIndex, 99)
      .register_events(h0);
  // Slot 15 is the last of 16, so two posts carry the write index past the end and the reader has
  // to follow it to slot 0.
  add("events-ring-wrap")
      .start()
      .open()
      .budget(24)
      .node_word(0, 0, kWriteIndex, 15)
      .register_events(h0)
      .post_event(0, 0, kEvent, 2)
      .post_event(0, 0, kOtherEvent, 2)
      .register_events(h0)
      .register_events(h0);
  add("events-node-not-ready")
      .start()
      .open()
      .budget(24)
      .node_word(0, 0, kState, 2)
      .node_word(3, 0, kState, 1)
      .register_events(h0)
      .node_word(0, 0, kState, 0)
      .register_events(h0);
  add("events-already-waiting")
      .start()
      .open()
      .budget(24)
      .register_events(h0)
      .record_word(0, 1, kWaitingField, 1)
      .register_events(h0)
      .handle_op(kDeregisterEvents, h0);
  add("events-lock-lost-after-wait")
      .start()
      .open()
      .foreign_lock(1, 50)
      .post_event(3, 0, kEvent)
      .register_events(h0)
      .register_events(h0)
      .handle_op(kDeregisterEvents, h0);
  // The code appears at delay 2, as another process takes the lock for 4 pauses, and it is zeroed
  // at delay 4 while that lock is held. The caller can thus wake for a reset that is gone once it
  // gets the lock.
  add("events-reset-taken-meanwhile")
      .start()
      .open()
      .budget(24)
      .post_reset(2, 0, 5)
      .foreign_lock(2, 4)
      .header_word(4, kResetEventCodeWord, 0)
      .register_events(h0);
  add("events-bad-arguments")
      .start()
      .open()
      .register_events(h0, 1)
      .register_events(h0, 2, special_filter_count(0))
      .register_events(h0, 0, filter_count(3), {{1}, {2}, {}})
      .register_events(kHandle257);
  // Each handle is opened, registered and read under its own pid, so the pid is switched before
  // each change of handle. Both are registered before the single post, so each has to find that
  // event through its own read index.
  add("events-two-handles")
      .start()
      .budget(24)
      .open()
      .world(kSetPid, 1)
      .open()
      .register_events(h1)
      .world(kSetPid, 0)
      .register_events(h0)
      .post_event(0, 0, kEvent, 1)
      .register_events(h0)
      .world(kSetPid, 1)
      .register_events(h1);
  // The write that clears HeartbeatActive is queued first, with delay 12, so that the flag drops
  // while kRegisterHB is running. A later step could not do this, since it would have to wait for
  // the call to return.
  add("heartbeat-runs")
      .start()
      .open()
      .record_word(12, 1, kHeartbeatField, 0)
      .handle_op(kRegisterHB, h0)
      .handle_op(kDeregisterHB, h0);
  add("heartbeat-fails")
      .start()
      .open()
      .answer(kAnswerAtOnce, {0}, true, 0, 7)
      .handle_op(kRegisterHB, h0)
      .handle_op(kRegisterHB, h0)
      .handle_op(kDeregisterHB, h0)
      .handle_op(kDeregisterHB, h0);
  add("heartbeat-big-reply")
      .start()
      .open(node(0), kb(32))
      .answer(kAnswerAtOnce, {0}, false, 4262)
      .budget(40)
      .handle_op(kRegisterHB, h0);
  add("lock-pairs").start().op(kLock).open().op(kUnlock).op(kUnlock).open();
  add("foreign-lock")
      .start()
      .relay(0, kForeignLock)
      .byte(10)
      .open()
      .relay(0, kForeignLock)
      .byte(60)
      .data_io(h0);
  // The removal under another pid comes first, so kValidate and kGetNode run on whatever it left
  // of the record before the removal under the caller's own pid. The final two calls use handles
  // for which no record was added here.
  add("building-blocks")
      .start()
      .op(kGetHandle)
      .handle_op(kFreeHandle, kHandle256)
      .handle_op(kFreeHandle, plain_handle(1))
      .op(kAddCaller)
      .byte(own_pid())
      .value(32)
      .byte(node(0))
      .byte(kHandle256)
      .op(kAddCaller)
      .byte(own_pid())
      .value(1)
      .byte(node(1))
      .byte(plain_handle(2))
      .op(kRemoveCaller)
      .byte(plain_handle(2))
      .byte(kOtherPid)
      .op(kValidate)
      .byte(plain_handle(2))
      .byte(own_pid())
      .op(kGetNode)
      .byte(plain_handle(2))
      .op(kRemoveCaller)
      .byte(plain_handle(2))
      .byte(own_pid())
      .op(kGetNode)
      .byte(kHandle257)
      .op(kValidate)
      .byte(kHandleZero)
      .byte(own_pid());
  // The value is the length claimed, apart from the bytes given: 3 with three bytes, -1 with none
  // and 4096 with one.
  add("checksum-and-reset-message")
      .op(kCksum)
      .value(3)
      .bytes({0x61, 0x62, 0x63})
      .op(kCksum)
      .value(-1)
      .bytes({})
      .op(kCksum)
      .value(4096)
      .bytes({0x80})
      .post_reset(0, 0, 0x107)
      .op(kInitReset);
  // The third failure is set to last from then on, so it has to be cleared before a later open can
  // succeed, whereas the others are set without from_on. The segment size is likewise put back to
  // 0 before the close.
  add("failures-injected")
      .start()
      .fail_call(0, 0, false)
      .open()
      .fail_call(1, 0, false)
      .open()
      .fail_call(2, 0, true)
      .open()
      .world(kClearFailures)
      .open()
      .fail_call(3, 0, false)
      .budget(40)
      .data_io(h0)
      .world(kSegmentSize, 1)
      .data_io(h0)
      .world(kSegmentSize, 0)
      .close(h0);
  add("debug-on")
      .world(kSetDebug, 1)
      .start()
      .open()
      .data_io(plain_handle(9))
      .data_io(h0)
      .open(node(0), special_kb(0))
      .open_usb(2, kb(1), node(0))
      .close(h0);
  // Caller buffers smaller than the most a call writes: 4262 bytes are
  // written past a 1 KB buffer only once BufferSize is raised, and a buffer
  // of 4262 bytes takes any reply.
  add("exchange-small-buffers")
      .start()
      .open(node(0), kb(1))
      .data_io_in(h0, buffer_kb(1))
      .answer(kAnswerAtOnce, {0}, false, 4262)
      .data_io_in(h0, buffer_kb(1))
      .record_word(0, 1, kBufferSizeField, 32768)
      .data_io_in(h0, buffer_kb(1))
      .data_io_in(h0, buffer_bytes(4261))
      .data_io_in(h0, buffer_bytes(4262))
      .data_io_in(h0, buffer_kb(5))
      .answer(kAnswerAtOnce, {0}, false, INT32_MAX)
      .data_io_in(h0, buffer_bytes(4262))
      .record_word(0, 1, kBufferSizeField, 255)
      .answer(kAnswerAtOnce, {0}, false, 4262)
      .data_io_in(h0, buffer_bytes(256));
  // Event buffers below 256 bytes: an event longer than the buffer but
  // shorter than BufferSize, a full 256-byte slot, a header claiming more,
  // and the 15-byte reset event in a 15-byte buffer.
  add("events-small-buffers")
      .start()
      .open()
      .budget(24)
      .register_events(h0)
      .post_event(0, 0, long_event(250), 2)
      .register_events_in(h0, buffer_bytes(100))
      .record_word(0, 1, kBufferSizeField, 32768)
      .post_event(0, 0, long_event(256), 2)
      .register_events_in(h0, buffer_bytes(256))
      .post_event(0, 0, long_event(257), 2)
      .register_events_in(h0, buffer_bytes(255))
      .post_reset(0, 0, 7)
      .register_events_in(h0, buffer_bytes(15))
      .register_events_in(h0, buffer_kb(1));
  // Whom an exchange signals: the service while it has the segment; never
  // the caller, a bystander, a thread (of the service or of the caller), a
  // process gone, or anybody while /proc cannot be read.
  add("exchange-signal-targets")
      .start()
      .open()
      .data_io(h0)
      .service_pid(4242)
      .data_io(h0)
      .process(300, kProcessLive)
      .service_pid(300)
      .data_io(h0)
      .process(301, kThreadOf, kServicePid)
      .service_pid(301)
      .data_io(h0)
      .process(302, kThreadOf, 4242)
      .service_pid(302)
      .data_io(h0)
      .service_pid(303)
      .data_io(h0)
      .service_pid(kServicePid)
      .world(kSetProcReadable, 1)
      .data_io(h0)
      .world(kSetProcReadable, 0)
      .data_io(h0)
      .world(kSetPid, 0x80)
      .open()
      .data_io(h1)
      .world(kSetPid, 0)
      .process(kServicePid, kProcessGone)
      .data_io(h0);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> marked = marked_region();
  const std::vector<uint8_t> zero(kRegionBytes, 0);
  int n = 0;
  for (const auto& [name, script] : scenarios()) {
    // The zero region is chosen by name, so renaming that scenario would quietly give it the
    // marked one.
    const auto& region = name == "not-ready" ? zero : marked;
    char path[512];
    // The number is the position in scenarios(), starting at 01. A scenario added in the middle
    // renames those after it, and files from an earlier run stay in the directory.
    std::snprintf(path, sizeof path, "%s/%02d-%s", argv[1], ++n, name.c_str());
    FILE* f = std::fopen(path, "wb");
    if (!f) {
      std::perror(path);
      return 1;
    }
    // The region goes first and at its full kRegionBytes, because the script is found by that
    // offset alone, with no separator or stored length.
    std::fwrite(region.data(), 1, region.size(), f);
    std::fwrite(script.data().data(), 1, script.data().size(), f);
    std::fclose(f);
  }
  std::printf("%d seeds written to %s\n", n, argv[1]);
  return 0;
}
