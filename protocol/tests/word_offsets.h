// The region's byte offsets as the relay service uses them, written down
// here independently of the header's own static_asserts, and every word
// of it by name: the table the layout test and the word accessor's test
// both check the public types against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "splink.h"

namespace splink::layout_cases {

inline constexpr std::size_t kRegionBytes = 86368;
inline constexpr std::size_t kSlotsAt = 56, kSlotBytes = 8;         // slot of handle h at 56 + 8h
// Handles count from 1, so the first record starts at 2156; slot 256 takes the first eight bytes
// of the gap at 2104. Record 255 ends at 15416, where the node blocks begin.
inline constexpr std::size_t kRecordsAt = 2104, kRecordBytes = 52;  // record of h at 2104 + 52h
inline constexpr std::size_t kNodesAt = 15416, kNodeBytes = 4168;   // block of n at 15416 + 4168n
// Sixteen slots end at 40 + 16 * 256 = 4136, which leaves 32 bytes of the block after the ring.
inline constexpr std::size_t kRingAt = 40, kRingSlotBytes = 256;    // in the block
inline constexpr std::size_t kExchangeAt = 82104, kExchangeBytes = 4264;

// Pairs an offset with the member expected there. The accessor takes the region as an argument and
// returns a reference into it, so one table serves any number of regions, each of which must
// outlive the reference.
struct Word {
  std::string name;
  std::size_t offset;
  std::function<int32_t&(SharedRegion&)> word;
};

inline std::vector<Word> every_word() {
  std::vector<Word> words = {
      {"ResetInProgress", 8, [](SharedRegion& r) -> int32_t& { return r.ResetInProgress; }},
      {"CurrentHandle", 12, [](SharedRegion& r) -> int32_t& { return r.CurrentHandle; }},
      {"CurrentNode", 16, [](SharedRegion& r) -> int32_t& { return r.CurrentNode; }},
      {"SpCount", 20, [](SharedRegion& r) -> int32_t& { return r.SpCount; }},
      {"FrameLength", 24, [](SharedRegion& r) -> int32_t& { return r.FrameLength; }},
      {"IoComplete", 28, [](SharedRegion& r) -> int32_t& { return r.IoComplete; }},
      {"ServicePid", 32, [](SharedRegion& r) -> int32_t& { return r.ServicePid; }},
      {"CurrentExtra", 40, [](SharedRegion& r) -> int32_t& { return r.CurrentExtra; }},
      {"ResetEventCode", 48, [](SharedRegion& r) -> int32_t& { return r.ResetEventCode; }},
      {"ResetEventNode", 52, [](SharedRegion& r) -> int32_t& { return r.ResetEventNode; }},
  };
  // Slots are indexed by the handle itself, and 256 has a slot though it has no record: its Free
  // is at 56 + 8 * 256 + 4 = 2108.
  for (int h : {1, 2, 128, 255, 256}) {
    words.push_back({"Free of handle " + std::to_string(h), kSlotsAt + kSlotBytes * h + 4,
                     [h](SharedRegion& r) -> int32_t& { return r.Slots[h].Free; }});
  }
  using Field = int32_t CallerRecord::*;
  // Must list the members in layout order without gaps, because the loop below derives each offset
  // from the position: 13 words of 4 bytes make the 52-byte record.
  const std::pair<const char*, Field> fields[] = {
      {"Pid", &CallerRecord::Pid},
      {"BufferSize", &CallerRecord::BufferSize},
      {"ExchangeStatus", &CallerRecord::ExchangeStatus},
      {"Node", &CallerRecord::Node},
      {"HeartbeatActive", &CallerRecord::HeartbeatActive},
      {"EventsRegistered", &CallerRecord::EventsRegistered},
      {"EventHandle", &CallerRecord::EventHandle},
      {"EventWaiting", &CallerRecord::EventWaiting},
      {"EventReadIndex", &CallerRecord::EventReadIndex},
      {"EventPid", &CallerRecord::EventPid},
      {"EventNode", &CallerRecord::EventNode},
      {"EventCancel", &CallerRecord::EventCancel},
      {"EventReady", &CallerRecord::EventReady},
  };
  // Stops at 255, the last handle with a record.
  for (int h : {1, 2, 255}) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      Field field = fields[i].second;
      // For example, ExchangeStatus (i = 2) of handle 2 is expected at 2104 + 104 + 8 = 2216. The
      // lambda copies the handle and the member pointer, since it outlives this loop and the local
      // array.
      words.push_back(
          {std::string(fields[i].first) + " of handle " + std::to_string(h),
           kRecordsAt + kRecordBytes * h + 4 * i,
           [h, field](SharedRegion& r) -> int32_t& { return r.Records[h - 1].*field; }});
    }
  }
  // The first two blocks pin the stride and 15 is the last one, with its State at 15416 + 62520 +
  // 4 = 77940.
  for (int n : {0, 1, 15}) {
    words.push_back({"State of node " + std::to_string(n), kNodesAt + kNodeBytes * n + 4,
                     [n](SharedRegion& r) -> int32_t& { return r.Nodes[n].State; }});
    words.push_back({"EventWriteIndex of node " + std::to_string(n), kNodesAt + kNodeBytes * n + 32,
                     [n](SharedRegion& r) -> int32_t& { return r.Nodes[n].EventWriteIndex; }});
  }
  return words;
}

}  // namespace splink::layout_cases
