// Access to the words of the shared region from the service side. The
// library reads and writes these words from other processes at any time, so
// every access is a single aligned atomic operation: loads acquire what the
// writer published before, stores release what this process wrote before.
#pragma once

#include <cstdint>

#include "splink.h"

namespace sprelay {

inline int32_t load(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void store(int32_t& word, int32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// Handles the service offers. The record of handle 256 would lie on node 0's
// block, so it is never offered and never written.
inline bool is_offered_handle(int32_t handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }
inline bool is_node(int32_t node) { return node >= 0 && node < SPLINK_NODE_COUNT; }

// Callers check the handle with is_offered_handle first.
inline CallerRecord& record_of(SharedRegion& region, int32_t handle) {
  return region.Records[handle - 1];
}

}  // namespace sprelay
