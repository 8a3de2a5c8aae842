/*
 * Finds out what a library call changed in the shared region and traps when the call had no right
 * to the change. begin() takes the operation's context and a snapshot, and check_library_writes()
 * compares the live region with that snapshot, judging each difference by operation, place and new
 * value. Whoever else writes the region during the call must have the library's writes checked
 * first and call resnapshot() afterwards, or those foreign writes would be charged to the library.
 * finish() makes the last comparison and then holds the outcome against the return code and the
 * handle handed out.
 */
#include "region_audit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fake_platform.h"

namespace splink::fuzz {

namespace {

constexpr size_t kSize = SPLINK_SHM_SIZE;
constexpr size_t kSlotsBegin = offsetof(SharedRegion, Slots);
constexpr size_t kSlotsEnd = kSlotsBegin + sizeof(HandleSlot) * (SPLINK_HANDLE_SLOTS + 1);
constexpr size_t kRecordsBegin = offsetof(SharedRegion, Records);
constexpr size_t kRecordBase = kRecordsBegin - sizeof(CallerRecord);  // handle h at base + 52h
constexpr size_t kNodesBegin = offsetof(SharedRegion, Nodes);
constexpr size_t kExchangeBegin = offsetof(SharedRegion, ExchangeArea);
// The frame of the largest request (L = 4096) ends at exchange byte 4097.
constexpr size_t kExchangeWritable = SPLINK_MAX_FRAME_LENGTH + 2;
// At 52 it lies past the last field offset, 48, so a plain comparison tells a slot's word from the
// fields of a record.
constexpr size_t kFreeField = sizeof(CallerRecord);  // stands for a slot's Free word
constexpr size_t kChunk = 4096;

constexpr size_t header(size_t offset) { return offset / 4; }
constexpr size_t kResetInProgress = header(offsetof(SharedRegion, ResetInProgress));
constexpr size_t kCurrentHandle = header(offsetof(SharedRegion, CurrentHandle));
constexpr size_t kCurrentNode = header(offsetof(SharedRegion, CurrentNode));
constexpr size_t kFrameLength = header(offsetof(SharedRegion, FrameLength));
constexpr size_t kIoComplete = header(offsetof(SharedRegion, IoComplete));
constexpr size_t kCurrentExtra = header(offsetof(SharedRegion, CurrentExtra));
constexpr size_t kResetEventCode = header(offsetof(SharedRegion, ResetEventCode));
constexpr size_t kResetEventNode = header(offsetof(SharedRegion, ResetEventNode));

// Indexed by word number, so the order and the fillers for reserved words must match the header:
// ServicePid is entry 8, at byte offset 32.
const char* const kHeaderNames[] = {
    "reserved +0",  "reserved +4",  "ResetInProgress", "CurrentHandle", "CurrentNode",
    "SpCount",      "FrameLength",  "IoComplete",      "ServicePid",    "reserved +36",
    "CurrentExtra", "reserved +44", "ResetEventCode",  "ResetEventNode"};
const char* const kRecordNames[] = {"Pid",         "BufferSize",      "ExchangeStatus",
                                    "Node",        "HeartbeatActive", "EventsRegistered",
                                    "EventHandle", "EventWaiting",    "EventReadIndex",
                                    "EventPid",    "EventNode",       "EventCancel",
                                    "EventReady"};

bool is_free_word(size_t offset) {
  // Slot 0 is left out because handles start at 1, so a change there counts as one to a reserved
  // range.
  return offset >= kSlotsBegin + sizeof(HandleSlot) && offset < kSlotsEnd &&
         (offset - kSlotsBegin) % sizeof(HandleSlot) == offsetof(HandleSlot, Free);
}
int free_word_handle(size_t offset) {
  return static_cast<int>((offset - kSlotsBegin) / sizeof(HandleSlot));
}
bool is_record_word(size_t offset) { return offset >= kRecordsBegin && offset < kNodesBegin; }
int record_handle(size_t offset) {
  return static_cast<int>((offset - kRecordBase) / sizeof(CallerRecord));
}
// The base lies a whole record before Records, so the remainder is the field's own offset. Byte 60
// from the base is handle 60 / 52 = 1, field 60 % 52 = 8.
size_t record_field(size_t offset) { return (offset - kRecordBase) % sizeof(CallerRecord); }

int32_t word_at(const unsigned char* bytes, size_t offset) {
  int32_t w;
  std::memcpy(&w, bytes + offset, sizeof w);
  return w;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

#define FIELD(name) offsetof(CallerRecord, name)

// What an open or AddCaller stores in the record it fills.
bool filling_record(const OpContext& op, size_t field, int32_t v) {
  switch (field) {
    case FIELD(ExchangeStatus):
      return v == -1;
    case FIELD(Pid):
      return v == op.pid;
    case FIELD(BufferSize):
      return v == op.buffer_size;
    case FIELD(Node):
      return v == op.node;
    default:
      return false;
  }
}

bool clearing_record(size_t field, int32_t v) {
  // Only these two fields mark a record as empty; the remaining ones keep their old values, and a
  // change to them would be reported.
  return (field == FIELD(Pid) || field == FIELD(Node)) && v == -1;
}

// What RegisterForEvents stores while it registers, arms, takes slots and ends.
bool registering_events(const OpContext& op, size_t field, int32_t v) {
  switch (field) {
    case FIELD(EventsRegistered):
      return v == 1;
    case FIELD(EventPid):
      return v == op.pid;
    case FIELD(EventHandle):
      return v == op.handle;
    case FIELD(EventNode):
      return in_range(v, 0, SPLINK_NODE_COUNT - 1);
    case FIELD(EventReadIndex):
      return in_range(v, 0, SPLINK_RING_SLOTS - 1);
    case FIELD(EventWaiting):
    case FIELD(EventReady):
      return v == 0 || v == 1;
    case FIELD(EventCancel):
      return v == 0;
    default:
      return false;
  }
}

bool withdrawing_events(size_t field, int32_t v) {
  // EventCancel may only go to 1 here and only to 0 in registering_events: one side raises the
  // request and the waiting side takes it back.
  switch (field) {
    case FIELD(EventCancel):
      return v == 1;
    case FIELD(EventPid):
    case FIELD(EventHandle):
    case FIELD(EventNode):
    case FIELD(EventReadIndex):
      return v == -1;
    case FIELD(EventWaiting):
    case FIELD(EventsRegistered):
      return v == 0;
    default:
      return false;
  }
}

bool field_permitted(const OpContext& op, size_t field, int32_t v) {
  switch (op.kind) {
    case OpKind::open:
      // Taking a handle clears Free and giving it back sets it. add_caller goes straight to
      // filling_record, which refuses kFreeField, so it may fill a record but not take the slot.
      return field == kFreeField ? v == 0 : filling_record(op, field, v);
    case OpKind::add_caller:
      return filling_record(op, field, v);
    case OpKind::close:
      return field == kFreeField ? v == 1 : clearing_record(field, v);
    case OpKind::remove_caller:
      return clearing_record(field, v);
    case OpKind::get_handle:
      return field == kFreeField && v == 0;
    case OpKind::free_handle:
      return field == kFreeField && v == 1;
    case OpKind::register_events:
      return registering_events(op, field, v);
    case OpKind::deregister_events:
      return withdrawing_events(field, v);
    case OpKind::register_hb:
      return field == FIELD(HeartbeatActive) && v == 1;
    case OpKind::deregister_hb:
      return field == FIELD(HeartbeatActive) && v == 0;
    default:
      return false;
  }
}

#undef FIELD

bool exchanges(OpKind kind) { return kind == OpKind::data_io || kind == OpKind::register_hb; }

}  // namespace

const char* describe_offset(size_t offset, char* text, size_t size) {
  // The tests go up through the region, each relying on the ones before it; Free words are picked
  // out before the rest of the handle table that holds them.
  if (offset < kSlotsBegin) {
    std::snprintf(text, size, "header %s", kHeaderNames[offset / 4]);
  } else if (is_free_word(offset)) {
    std::snprintf(text, size, "Free word of handle %d", free_word_handle(offset));
  } else if (offset < kRecordsBegin) {
    std::snprintf(text, size, "reserved byte %zu of the handle table", offset);
  } else if (is_record_word(offset)) {
    std::snprintf(text, size, "%s of handle %d", kRecordNames[record_field(offset) / 4],
                  record_handle(offset));
  } else if (offset < kExchangeBegin) {
    size_t node = (offset - kNodesBegin) / sizeof(NodeBlock);
    size_t in_block = (offset - kNodesBegin) % sizeof(NodeBlock);
    size_t ring = offsetof(NodeBlock, EventRing);
    if (in_block >= ring && in_block < ring + sizeof(NodeBlock::EventRing))
      std::snprintf(text, size, "node %zu ring slot %zu byte %zu", node,
                    (in_block - ring) / SPLINK_RING_SLOT_SIZE,
                    (in_block - ring) % SPLINK_RING_SLOT_SIZE);
    else
      std::snprintf(text, size, "node %zu block byte +%zu", node, in_block);
  } else {
    std::snprintf(text, size, "exchange area byte %zu", offset - kExchangeBegin);
  }
  return text;
}

void RegionAudit::begin(const OpContext& op) {
  // op_ and the zeroed buffer_capacity_ must be in place before resnapshot(), which reads the
  // handle from one and raises the other.
  op_ = op;
  running_ = true;
  wrote_ = false;
  touched_handle_ = 0;
  buffer_capacity_ = 0;
  reset_event_taken_ = false;
  resnapshot();
}

void RegionAudit::resnapshot() {
  std::memcpy(snapshot_, fake::world().bytes, kSize);
  note_buffer_size();
}

void RegionAudit::note_buffer_size() {
  if (op_.handle < 1 || op_.handle > SPLINK_MAX_HANDLE) return;
  const CallerRecord& record = fake::region()->Records[op_.handle - 1];
  // BufferSize comes from shared memory and may hold anything, so it is clamped before use. The
  // largest value seen is kept because BufferSize may change while the call runs.
  int32_t size = std::clamp<int32_t>(record.BufferSize, 0, SPLINK_MAX_BUFFER_KB * 1024);
  buffer_capacity_ = std::max(buffer_capacity_, size);
}

void RegionAudit::check_library_writes() {
  const unsigned char* now = fake::world().bytes;
  for (size_t begin = 0; begin < kSize; begin += kChunk) {
    size_t length = std::min(kChunk, kSize - begin);
    if (std::memcmp(now + begin, snapshot_ + begin, length) == 0) continue;
    for (size_t offset = begin; offset < begin + length; offset += 4) {
      // The exchange area is judged by bytes since a frame can end in the middle of a word: bytes
      // 4096 and 4097 are writable, and 4098 and 4099 of the same word are not.
      if (offset >= kExchangeBegin) {
        for (size_t i = offset; i < offset + 4; ++i)
          check_exchange_byte(i - kExchangeBegin, snapshot_[i], now[i]);
      } else {
        check_word(offset, word_at(snapshot_, offset), word_at(now, offset));
      }
    }
  }
}

void RegionAudit::check_word(size_t offset, int32_t before, int32_t after) {
  // A store that leaves the value as it was cannot be seen in a snapshot, so it counts as no
  // write.
  if (before == after) return;
  wrote_ = true;
  if (!permitted(offset, after)) violation("wrote a word it does not own", offset, before, after);
  if (offset == offsetof(SharedRegion, ResetEventCode)) reset_event_taken_ = true;
}

void RegionAudit::check_exchange_byte(size_t index, uint8_t before, uint8_t after) {
  if (before == after) return;
  wrote_ = true;
  if (!exchanges(op_.kind) || index >= kExchangeWritable)
    violation("wrote an exchange-area byte it does not own", kExchangeBegin + index, before, after);
}

bool RegionAudit::permitted(size_t offset, int32_t value) {
  if (offset < kSlotsBegin) return permitted_header(offset / 4, value);
  if (is_free_word(offset))
    return permitted_for_handle(free_word_handle(offset), kFreeField, value);
  if (is_record_word(offset))
    return permitted_for_handle(record_handle(offset), record_field(offset), value);
  return false;  // reserved ranges, node blocks (and handle 256's record on them)
}

bool RegionAudit::permitted_for_handle(int handle, size_t field, int32_t value) {
  if (handle < 1 || handle > SPLINK_MAX_HANDLE) return false;
  if (!field_permitted(op_, field, value)) return false;
  bool hands_out = op_.kind == OpKind::open || op_.kind == OpKind::get_handle;
  // An open or get_handle picks its handle itself, so the first permitted change found fixes it
  // and the rest must agree: with the Free word of handle 5 changed, a Pid stored in record 6 is
  // refused. Other operations are bound to op_.handle from the start.
  if (hands_out ? (touched_handle_ != 0 && touched_handle_ != handle) : handle != op_.handle)
    return false;
  touched_handle_ = handle;
  return true;
}

bool RegionAudit::permitted_header(size_t word, int32_t value) const {
  // CurrentNode may take any value here, but CurrentHandle only the handle the call was given.
  if (op_.kind == OpKind::validate_caller)
    return (word == kCurrentHandle && value == op_.handle) || word == kCurrentNode;
  if (op_.kind == OpKind::register_events)
    return (word == kResetEventCode && value == 0) || (word == kResetEventNode && value == -1);
  if (!exchanges(op_.kind)) return false;
  switch (word) {
    case kResetInProgress:
      // An exchange may raise this flag but not lower it, so a change to 0 is refused.
      return value == 1;
    case kCurrentHandle:
      return value == op_.handle || value == -1;
    case kCurrentNode:
      return in_range(value, -1, SPLINK_NODE_COUNT - 1);
    case kCurrentExtra:
      return value == -1;
    case kFrameLength:
      return in_range(value, 7, SPLINK_MAX_FRAME_LENGTH);
    case kIoComplete:
      return value == 0;
    default:
      return false;
  }
}

bool RegionAudit::failure_writes_nothing(int rc) const {
  switch (op_.kind) {
    case OpKind::open:
    case OpKind::close:
    case OpKind::deregister_events:
    case OpKind::deregister_hb:
      return rc != RC_SUCCESS;
    case OpKind::register_hb:
      // RC_HB_FAILED is left out, as is a failed data_io below, because such a result can come
      // after an exchange has already written frame and header words.
      return rc != RC_SUCCESS && rc != RC_HB_FAILED;
    case OpKind::register_events:
      return rc == RC_ALREADY_WAITING || rc == RC_INVALID_HANDLE || rc == RC_TIMEOUT;
    case OpKind::get_handle:
      return rc < 0;
    case OpKind::free_handle:
    case OpKind::add_caller:
    case OpKind::remove_caller:
    case OpKind::validate_caller:
      return rc != 0;
    default:
      return false;
  }
}

void RegionAudit::finish(int rc, int handed_out) {
  // Must come first: wrote_ and touched_handle_ are not final until the changes since the last
  // check are in.
  check_library_writes();
  running_ = false;
  if (wrote_ && failure_writes_nothing(rc)) {
    std::fprintf(stderr, "region audit: %s returned %d (%s) but wrote the region\n", op_.name, rc,
                 SplinkReturnCodeName(rc));
    __builtin_trap();
  }
  bool hands_out = op_.kind == OpKind::open || op_.kind == OpKind::get_handle;
  // The handle written must be the one returned; changes to record 5 with 6 handed out, or with
  // none, end here.
  if (hands_out && touched_handle_ != 0 && touched_handle_ != handed_out) {
    std::fprintf(stderr, "region audit: %s wrote handle %d but handed out %d\n", op_.name,
                 touched_handle_, handed_out);
    __builtin_trap();
  }
}

void RegionAudit::violation(const char* what, size_t offset, int32_t before, int32_t after) const {
  char place[96];
  std::fprintf(stderr, "region audit: %s (handle %d) %s: %s (offset %zu) %d -> %d\n", op_.name,
               op_.handle, what, describe_offset(offset, place, sizeof place), offset, before,
               after);
  // The trap ends the process, which libFuzzer records as a crash together with the input that led
  // to it, so the checks above need no result to pass on.
  __builtin_trap();
}

}  // namespace splink::fuzz
