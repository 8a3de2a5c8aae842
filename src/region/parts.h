// The parts of the shared region the library names: handles, nodes, their
// slots, records and blocks. Every word of them is read and written through
// load() and store() of protocol/words.h, the one word accessor.
#pragma once

#include <cstdint>

#include "protocol/words.h"
#include "splink.h"

namespace splink {

using protocol::load;
using protocol::store;

// Handles the library hands out and accepts. The record of handle 256 would
// overlay node 0's block, so 256 is never used.
inline bool is_usable_handle(int handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }
inline bool is_valid_node(int32_t node) { return node >= 0 && node < SPLINK_NODE_COUNT; }

// Callers check the handle with is_usable_handle first.
inline HandleSlot& slot_of(SharedRegion* region, int handle) { return region->Slots[handle]; }
inline CallerRecord& record_of(SharedRegion* region, int handle) {
  return region->Records[handle - 1];
}
// Callers check the node with is_valid_node first.
inline NodeBlock& node_block(SharedRegion* region, int32_t node) { return region->Nodes[node]; }

// The caller buffer size as the record holds it, bounded to what an open can
// have stored, so a corrupted word can never size a copy beyond 32 KB.
inline int32_t bounded_buffer_size(const CallerRecord& record) {
  int32_t size = load(record.BufferSize);
  if (size < 0) return 0;
  if (size > SPLINK_MAX_BUFFER_KB * 1024) return SPLINK_MAX_BUFFER_KB * 1024;
  return size;
}

}  // namespace splink
