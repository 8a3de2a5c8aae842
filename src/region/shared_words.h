// Access to the words of the shared region. Words that the relay service or
// another process may write are read with an atomic load at every test, so
// no value is ever carried across a pause in a register.
#pragma once

#include <cstdint>

#include "splink.h"

namespace splink {

inline int32_t load(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline int32_t load_acquire(const int32_t& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
inline void store(int32_t& word, int32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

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
