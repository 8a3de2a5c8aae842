// Mutations aimed at what matters in an 86 KB input. libFuzzer's own
// mutations fall on a uniformly chosen byte, so nearly all of them would land
// in the ring slots and hardly any in the script at the end or in the
// header, handle table and caller records. This mutator mutates the script
// half of the time and otherwise a small window of the region, mostly where
// the words the library reads lie.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "script.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace splink::fuzz {

namespace {

constexpr size_t kMaxWindow = 32;
constexpr size_t kTablesEnd = offsetof(SharedRegion, Nodes);  // header, slots, records
constexpr size_t kNodeWords[] = {offsetof(NodeBlock, State), offsetof(NodeBlock, EventWriteIndex)};

size_t mutate_script(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng) {
  uint8_t* script = data + kRegionBytes;
  size_t length = size - kRegionBytes;
  size_t room = max_size - kRegionBytes;
  if (room == 0) return size;
  if (length == 0) script[length++] = static_cast<uint8_t>(rng());
  return kRegionBytes + LLVMFuzzerMutate(script, length, room);
}

// Mutates `length` bytes at `offset` in place, keeping the region's size.
void mutate_window(uint8_t* data, size_t offset, size_t length) {
  length = std::min(length, kRegionBytes - offset);
  uint8_t window[kMaxWindow];
  std::memcpy(window, data + offset, length);
  size_t kept = LLVMFuzzerMutate(window, length, length);
  std::memcpy(data + offset, window, kept);
}

void set_word(uint8_t* data, size_t offset, std::minstd_rand& rng) {
  int32_t value = kValues[rng() % count_of(kValues)];
  std::memcpy(data + offset, &value, sizeof value);
}

// A word or window where the library looks: the tables, a node's State or
// EventWriteIndex, or the header of a ring slot.
size_t hot_offset(std::minstd_rand& rng) {
  size_t node = offsetof(SharedRegion, Nodes) + sizeof(NodeBlock) * (rng() % SPLINK_NODE_COUNT);
  switch (rng() % 4) {
    case 0:
    case 1:
      return (rng() % kTablesEnd) & ~size_t(3);
    case 2:
      return node + kNodeWords[rng() % 2];
    default:
      return node + offsetof(NodeBlock, EventRing) +
             SPLINK_RING_SLOT_SIZE * (rng() % SPLINK_RING_SLOTS);
  }
}

}  // namespace

}  // namespace splink::fuzz

using namespace splink::fuzz;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (max_size < kRegionBytes) return LLVMFuzzerMutate(data, size, max_size);
  if (size < kRegionBytes) {
    std::memset(data + size, 0, kRegionBytes - size);
    size = kRegionBytes;
  }
  std::minstd_rand rng(seed);
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
      return mutate_script(data, size, max_size, rng);
    case 4:
      set_word(data, hot_offset(rng), rng);
      return size;
    case 5:
    case 6:
      mutate_window(data, hot_offset(rng), 1 + rng() % kMaxWindow);
      return size;
    default:
      mutate_window(data, rng() % kRegionBytes, 1 + rng() % kMaxWindow);
      return size;
  }
}

// Joins the region of one input to the script of another, or splices two
// scripts behind the first input's region.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
  if (max_out_size < kRegionBytes) return 0;
  std::minstd_rand rng(seed);
  std::memset(out, 0, kRegionBytes);
  std::memcpy(out, data1, std::min(size1, kRegionBytes));
  size_t script1 = size1 > kRegionBytes ? size1 - kRegionBytes : 0;
  size_t script2 = size2 > kRegionBytes ? size2 - kRegionBytes : 0;
  size_t keep1 = rng() % 2 && script1 ? rng() % (script1 + 1) : 0;
  size_t from2 = script2 ? rng() % (script2 + 1) : 0;
  size_t room = max_out_size - kRegionBytes;
  size_t n1 = std::min(keep1, room);
  std::memcpy(out + kRegionBytes, data1 + kRegionBytes, n1);
  size_t n2 = std::min(script2 - from2, room - n1);
  if (n2) std::memcpy(out + kRegionBytes + n1, data2 + kRegionBytes + from2, n2);
  return kRegionBytes + n1 + n2;
}
