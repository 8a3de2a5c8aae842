// Event wait and delivery: each registered handle reads its node's 16-slot
// ring at its own position; a reset event posted by the relay service goes
// to the first call on the node that sees it.
#include <cstring>

#include "exchange/message.h"
#include "region/access.h"

using namespace splink;

namespace {

constexpr unsigned kLookPauseSeconds = protocol::kEventLookPauseSeconds;
constexpr int kNodePauses = protocol::kEventNodePauses;
constexpr int kResetEventBytes = static_cast<int>(protocol::kResetEventLength);
constexpr int kLockedAgain = -1;  // the wait ended with the lock held again

struct EventCall {
  RegionSession& session;
  int handle;
  int32_t node;
  unsigned char* eventBuffer;
  int filterCount;
  const char* const* filters;
  int taken_slot;  // slot stepped past but not yet delivered, filtered or refused

  SharedRegion* region() const { return session.region(); }
  CallerRecord& record() const { return record_of(session.region(), handle); }
  NodeBlock& block() const { return node_block(session.region(), node); }
};

bool is_ring_index(int32_t index) { return index >= 0 && index < SPLINK_RING_SLOTS; }

int admit_arguments(int handle, const unsigned char* eventBuffer, int filterCount,
                    const char* const* filters) {
  if (!is_usable_handle(handle)) return RC_INVALID_HANDLE;
  if (!eventBuffer) return RC_INVALID_BUFFER;
  if (filterCount != 0 && !filters) return RC_INVALID_BUFFER;
  for (int i = 0; i < filterCount; ++i)
    if (!filters[i]) return RC_INVALID_BUFFER;
  return RC_SUCCESS;
}

bool wait_for_node_state(const NodeBlock& block, int32_t node) {
  for (int pauses = 0;;) {
    if (protocol::node_verdict(node, load(block.State)) == protocol::NodeVerdict::kUsable)
      return true;
    platform::pause_seconds(1);
    if (++pauses >= kNodePauses) return false;
  }
}

// Readiness, the handle and its node, without the lock. RC_SUCCESS or a code.
int admit_handle(SharedRegion* region, int handle, int32_t* node) {
  if (wait_until_ready(region) < 0) return RC_TIMEOUT;
  if (load(slot_of(region, handle).Free) != 0) return RC_INVALID_HANDLE;
  *node = GetNodeFromHandle(region, handle);
  if (!is_valid_node(*node)) return RC_INVALID_HANDLE;
  const NodeBlock& block = node_block(region, *node);
  protocol::NodeStep step = protocol::node_step(protocol::Call::kEvents,
                                                protocol::node_verdict(*node, load(block.State)));
  if (step.kind == protocol::NodeStep::kFail) return step.rc;
  if (step.kind == protocol::NodeStep::kGoOn) return RC_SUCCESS;
  return wait_for_node_state(block, *node) ? RC_SUCCESS : step.rc;
}

// Whether the record holds this caller's own registration: this handle, on
// the node the handle is open on now, made by this process. The event words
// outlive a close, so a handle number handed out again (to another process,
// or on another node) still carries the last owner's registration; going on
// with it would read the old node's read position against the new node's
// ring and deliver slots that were never posted there.
bool registration_is_callers(const EventCall& call) {
  const CallerRecord& record = call.record();
  return load(record.EventsRegistered) == 1 && load(record.EventHandle) == call.handle &&
         load(record.EventNode) == call.node && load(record.EventPid) == platform::current_pid();
}

int arm(const EventCall& call) {
  CallerRecord& record = call.record();
  bool registered = load(record.EventsRegistered) != 0;
  if (!registration_is_callers(call)) {
    // A withdrawal pending on someone else's live registration is theirs to
    // report, not ours; one left by a deregistration (EventsRegistered 0)
    // is reported to this call as usual.
    if (registered) store(record.EventCancel, 0);
    int32_t write_index = load(call.block().EventWriteIndex);
    store(record.EventsRegistered, 1);
    store(record.EventPid, platform::current_pid());
    store(record.EventHandle, call.handle);
    store(record.EventNode, call.node);
    store(record.EventReadIndex, is_ring_index(write_index) ? write_index : 0);
  } else if (load(record.EventWaiting) != 0) {
    return RC_ALREADY_WAITING;
  }
  // Stored before take_slot loads EventWriteIndex, while the relay service
  // stores the index before it loads EventWaiting: in the one order of
  // protocol/words.h either it raises EventReady or take_slot sees the index.
  store(record.EventWaiting, 1);
  store(record.EventReady, 0);
  return RC_SUCCESS;
}

bool reset_pending_for(const SharedRegion* region, int32_t node) {
  return load(region->ResetEventCode) != 0 && load(region->ResetEventNode) == node;
}

// A call that ends without delivering the slot it stepped past gives the slot
// back, so a real event there is not lost and an empty one is not taken later.
// Only while the registration it armed is still the one in progress: a call
// that outlived a withdrawal must not undo what a later call has read.
void give_back_taken_slot(EventCall& call) {
  if (call.taken_slot < 0) return;
  CallerRecord& record = call.record();
  int32_t stepped = (call.taken_slot + 1) % SPLINK_RING_SLOTS;
  if (load(record.EventsRegistered) == 1 && load(record.EventWaiting) == 1 &&
      load(record.EventReadIndex) == stepped)
    store(record.EventReadIndex, call.taken_slot);
  call.taken_slot = -1;
}

int finish(EventCall& call, int rc) {
  give_back_taken_slot(call);
  CallerRecord& record = call.record();
  store(record.EventWaiting, 0);
  store(record.EventCancel, 0);
  store(record.EventReady, 0);
  call.session.end();
  return rc;
}

int deliver_reset_event(EventCall& call) {
  unsigned char message[kResetEventBytes];
  InitResetEventBuff(call.region(), message);
  std::memcpy(call.eventBuffer, message, kResetEventBytes);
  std::memset(call.eventBuffer + kResetEventBytes, 0, SPLINK_RESET_EVENT_LENGTH - kResetEventBytes);
  store(call.region()->ResetEventCode, 0);
  store(call.region()->ResetEventNode, -1);
  return finish(call, RC_SUCCESS);
}

// Looks every three seconds, without the lock, for an event, a withdrawal or
// a reset event. Returns kLockedAgain, or the call's result.
int wait_without_lock(EventCall& call) {
  call.session.unlock();
  const CallerRecord& record = call.record();
  for (;;) {
    if (load(record.EventReady) != 0 || load(record.EventCancel) != 0)
      return call.session.lock() ? kLockedAgain : RC_SYSTEM_ERROR;
    if (reset_pending_for(call.region(), call.node)) {
      if (!call.session.lock()) return RC_SYSTEM_ERROR;
      if (reset_pending_for(call.region(), call.node)) return deliver_reset_event(call);
      call.session.unlock();  // another call on the node delivered it first
    }
    platform::pause_seconds(kLookPauseSeconds);
  }
}

// Steps to the next slot and returns the slot to examine. A read position
// outside the ring means nothing unread: it restarts at the write position.
int take_slot(EventCall& call) {
  CallerRecord& record = call.record();
  // The relay service fills a slot before it advances the index: an index
  // seen here comes with its slot's bytes (protocol/words.h).
  int32_t write_index = load(call.block().EventWriteIndex);
  int32_t read_index = load(record.EventReadIndex);
  if (!is_ring_index(read_index)) read_index = is_ring_index(write_index) ? write_index : 0;
  if (is_ring_index(write_index) && write_index != read_index) store(record.EventReady, 1);
  store(record.EventReadIndex, (read_index + 1) % SPLINK_RING_SLOTS);
  call.taken_slot = read_index;
  return read_index;
}

bool matches_a_filter(const EventCall& call, const unsigned char* event, size_t n) {
  const char* command = reinterpret_cast<const char*>(event + kMessageHeaderSize);
  for (int i = 0; i < call.filterCount; ++i)
    if (call.filters[i] && std::strncmp(call.filters[i], command, n) == 0) return true;
  return false;
}

// Delivers, refuses or passes over the event in `slot`. Returns a result, or
// kLockedAgain to go on with the next pass.
int examine_slot(EventCall& call, int slot) {
  if (load(call.record().EventCancel) != 0) return finish(call, RC_DEREGISTERED);
  const unsigned char* event = call.block().EventRing[slot];
  call.taken_slot = -1;
  // The header is read once: the relay service may rewrite the slot meanwhile.
  unsigned char header[kMessageHeaderSize];
  std::memcpy(header, event, sizeof header);
  int length = message_length(header);
  // A header claiming more than its slot holds is not a message we can trust.
  if (length > SPLINK_RING_SLOT_SIZE) return finish(call, RC_SYSTEM_ERROR);
  if (matches_a_filter(call, event, static_cast<size_t>(command_length(header)))) {
    store(call.record().EventReady, 0);
    return kLockedAgain;
  }
  if (length >= bounded_buffer_size(call.record())) return finish(call, RC_INVALID_BUFFER);
  std::memcpy(call.eventBuffer, event, static_cast<size_t>(length));
  return finish(call, RC_SUCCESS);
}

int run_passes(EventCall& call) {
  for (;;) {
    if (reset_pending_for(call.region(), call.node)) return deliver_reset_event(call);
    int slot = take_slot(call);
    if (load(call.record().EventReady) == 0) {
      int rc = wait_without_lock(call);
      if (rc != kLockedAgain) return rc;
    }
    int rc = examine_slot(call, slot);
    if (rc != kLockedAgain) return rc;
  }
}

}  // namespace

int RegisterForEvents(int handle, unsigned char* eventBuffer, int16_t filterCount,
                      const char* const* filters) {
  int rc = admit_arguments(handle, eventBuffer, filterCount, filters);
  if (rc != RC_SUCCESS) return rc;
  RegionSession session;
  if (session.attach() != AttachStatus::attached) return RC_SYSTEM_ERROR;
  int32_t node = -1;
  rc = admit_handle(session.region(), handle, &node);
  if (rc != RC_SUCCESS) return rc;
  if (!session.lock()) return RC_SYSTEM_ERROR;
  EventCall call{session, handle, node, eventBuffer, filterCount, filters, -1};
  rc = arm(call);
  if (rc != RC_SUCCESS) return rc;
  return run_passes(call);
}

int DeregisterForEvents(int handle) {
  if (!is_usable_handle(handle)) return RC_INVALID_HANDLE;
  RegionSession session;
  int rc = enter_frame(session, protocol::frame_codes(protocol::Call::kDeregisterEvents));
  if (rc != RC_SUCCESS) return rc;
  SharedRegion* region = session.region();
  if (load(slot_of(region, handle).Free) != 0) return RC_INVALID_HANDLE;
  CallerRecord& record = record_of(region, handle);
  if (load(record.EventsRegistered) == 0) return RC_NOT_REGISTERED;
  store(record.EventCancel, 1);
  store(record.EventPid, -1);
  store(record.EventHandle, -1);
  store(record.EventNode, -1);
  store(record.EventReadIndex, -1);
  store(record.EventWaiting, 0);
  store(record.EventsRegistered, 0);
  return RC_SUCCESS;
}

int InitResetEventBuff(SharedRegion* region, unsigned char* message) {
  constexpr auto& kResetEventHead = protocol::kResetEventHead;
  int code_byte = load(region->ResetEventCode) & 0xFF;
  std::memcpy(message, kResetEventHead.data(), kResetEventHead.size());
  message[kResetEventHead.size()] = static_cast<unsigned char>(code_byte);
  return code_byte;
}
