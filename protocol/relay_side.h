// The relay service's side of the shared region, in one place for everything
// that plays the service: the simulator, the unit tests' fake relay, the
// fuzzer's relay and the benchmarks' relay. Header-only, over the public
// header's layout types and the one word accessor (words.h); the library
// never includes it. Its names are the tools' (namespace sptools), since only
// the tools, the tests and the benchmarks play the service.
//
// The library reads and writes these words from other processes at any time:
// every word goes through load() and store() of words.h. The order of the
// stores in each function below is what the library relies on; each says
// which.
#ifndef SPLINK_PROTOCOL_RELAY_SIDE_H
#define SPLINK_PROTOCOL_RELAY_SIDE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "protocol/words.h"
#include "splink.h"

namespace sptools {

using splink::protocol::load;
using splink::protocol::store;

// Handles the service offers. The record of handle 256 would lie on node 0's
// block, so it is never offered and never written.
inline bool is_offered_handle(int32_t handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }
inline bool is_node(int32_t node) { return node >= 0 && node < SPLINK_NODE_COUNT; }

// Callers check the handle with is_offered_handle first.
inline CallerRecord& record_of(SharedRegion& region, int32_t handle) {
  return region.Records[handle - 1];
}

// --- bring-up ---------------------------------------------------------------

struct ServiceStart {
  int32_t sp_count = 2;                  // SpCount, written last
  int ready_nodes = 2;                   // nodes 0..ready_nodes-1 at State 1, the rest 0
  int32_t service_pid = 0;               // where clients send SIGUSR1
  int free_handles = SPLINK_MAX_HANDLE;  // handles 1..free_handles offered
  bool clear_records = true;             // caller records zeroed (then Pid, Node -1)
};

// Writes the service's working state into the region as it stands: header
// words, offered handles with records that read as closed, node states, and
// SpCount last, so a client that sees SpCount nonzero finds the rest in place.
inline void offer_service(SharedRegion& region, const ServiceStart& start) {
  store(region.ServicePid, start.service_pid);
  store(region.ResetInProgress, 0);
  store(region.IoComplete, 0);
  store(region.CurrentHandle, -1);
  store(region.CurrentNode, -1);
  store(region.CurrentExtra, -1);
  store(region.ResetEventCode, 0);
  store(region.ResetEventNode, -1);
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    store(region.Slots[handle].Free, handle <= start.free_handles ? 1 : 0);
    CallerRecord& record = record_of(region, handle);
    if (start.clear_records) std::memset(&record, 0, sizeof record);
    store(record.Pid, -1);
    store(record.Node, -1);
  }
  for (int node = 0; node < SPLINK_NODE_COUNT; ++node) {
    store(region.Nodes[node].State, node < start.ready_nodes ? 1 : 0);
  }
  store(region.SpCount, start.sp_count);
}

// Starts from a clean region: clients that find SpCount 0 keep waiting while
// it is zeroed and rebuilt.
inline void bring_up(SharedRegion& region, const ServiceStart& start) {
  store(region.SpCount, 0);
  std::memset(&region, 0, sizeof region);
  offer_service(region, start);
}

// Tells every client that no SP is reachable any more.
inline void withdraw_service(SharedRegion& region) { store(region.SpCount, 0); }

// --- events -----------------------------------------------------------------

// Writes the message (at most one slot; the rest of the slot zeroed) into the
// node's ring slot at EventWriteIndex and advances the index; the store of
// the index publishes the slot's bytes (protocol/words.h). An index out of range
// (another writer's) restarts at slot 0.
inline void write_ring_slot(SharedRegion& region, int node, std::span<const uint8_t> message) {
  NodeBlock& block = region.Nodes[node];
  int32_t slot = load(block.EventWriteIndex);
  if (slot < 0 || slot >= SPLINK_RING_SLOTS) slot = 0;
  std::memset(block.EventRing[slot], 0, SPLINK_RING_SLOT_SIZE);
  size_t count = std::min<size_t>(message.size(), SPLINK_RING_SLOT_SIZE);
  if (count > 0) std::memcpy(block.EventRing[slot], message.data(), count);
  store(block.EventWriteIndex, (slot + 1) % SPLINK_RING_SLOTS);
}

// EventReady 1 for every handle waiting on the node.
inline void raise_event_ready(SharedRegion& region, int node) {
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    CallerRecord& record = record_of(region, handle);
    if (load(record.EventWaiting) == 1 && load(record.EventNode) == node) {
      store(record.EventReady, 1);
    }
  }
}

// A ring event: slot, then index, then EventReady, so a waiter that sees
// EventReady finds the slot complete. Callers check the node with is_node.
inline void post_ring_event(SharedRegion& region, int node, std::span<const uint8_t> message) {
  write_ring_slot(region, node, message);
  raise_event_ready(region, node);
}

// A reset event: ResetEventNode first, then the code, which announces it.
inline void post_reset_event(SharedRegion& region, int32_t node, int32_t code) {
  store(region.ResetEventNode, node);
  store(region.ResetEventCode, code);
}

// --- the exchange -----------------------------------------------------------

// Bytes 0-1 of the exchange area hold the frame's length, big-endian; the
// message follows.
inline constexpr size_t kFrameLengthBytes = 2;

// The message the last request framed, bounded to the exchange area.
inline std::span<const uint8_t> framed_message(const SharedRegion& region) {
  const uint8_t* area = region.ExchangeArea;
  int length = ((area[0] << 8) | area[1]) - 1;  // the check byte is not the message
  size_t count = std::clamp(length, 0, SPLINK_MAX_REPLY_LENGTH);
  return {area + kFrameLengthBytes, count};
}

// Copies the reply (at most the 4262 bytes that fit) to exchange byte 2 on.
inline void put_reply(SharedRegion& region, std::span<const uint8_t> reply) {
  size_t count = std::min<size_t>(reply.size(), SPLINK_MAX_REPLY_LENGTH);
  if (count > 0) std::memmove(region.ExchangeArea + kFrameLengthBytes, reply.data(), count);
}

// Publishes an answer whose bytes are in place: FrameLength (not necessarily
// the bytes' count), the status in the record of `handle` when it is one the
// service offers, and IoComplete last, which the waiting caller polls.
inline void complete_exchange(SharedRegion& region, int32_t handle, int32_t frame_length,
                              int32_t status) {
  store(region.FrameLength, frame_length);
  if (is_offered_handle(handle)) store(record_of(region, handle).ExchangeStatus, status);
  store(region.IoComplete, 1);
}

// put_reply, then complete_exchange.
inline void leave_answer(SharedRegion& region, int32_t handle, int32_t status,
                         std::span<const uint8_t> reply, int32_t frame_length) {
  put_reply(region, reply);
  complete_exchange(region, handle, frame_length, status);
}

}  // namespace sptools

#endif
