// The layout seen through the public types against the byte offsets the
// relay service uses, written down here independently of the header (its
// own static_asserts are not relied on): a known value written at each byte
// offset of a plain buffer must read back through the struct, and a value
// written through the struct must land at that offset.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "splink.h"

namespace {

constexpr size_t kRegionBytes = 86368;
constexpr size_t kSlotsAt = 56, kSlotBytes = 8;         // slot of handle h at 56 + 8h
constexpr size_t kRecordsAt = 2104, kRecordBytes = 52;  // record of h at 2104 + 52h
constexpr size_t kNodesAt = 15416, kNodeBytes = 4168;   // block of n at 15416 + 4168n
constexpr size_t kRingAt = 40, kRingSlotBytes = 256;    // in the block
constexpr size_t kExchangeAt = 82104, kExchangeBytes = 4264;

struct Word {
  std::string name;
  size_t offset;
  std::function<int32_t&(SharedRegion&)> word;
};

std::vector<Word> every_word() {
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
  for (int h : {1, 2, 128, 255, 256}) {
    words.push_back({"Free of handle " + std::to_string(h), kSlotsAt + kSlotBytes * h + 4,
                     [h](SharedRegion& r) -> int32_t& { return r.Slots[h].Free; }});
  }
  using Field = int32_t CallerRecord::*;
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
  for (int h : {1, 2, 255}) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      Field field = fields[i].second;
      words.push_back(
          {std::string(fields[i].first) + " of handle " + std::to_string(h),
           kRecordsAt + kRecordBytes * h + 4 * i,
           [h, field](SharedRegion& r) -> int32_t& { return r.Records[h - 1].*field; }});
    }
  }
  for (int n : {0, 1, 15}) {
    words.push_back({"State of node " + std::to_string(n), kNodesAt + kNodeBytes * n + 4,
                     [n](SharedRegion& r) -> int32_t& { return r.Nodes[n].State; }});
    words.push_back({"EventWriteIndex of node " + std::to_string(n), kNodesAt + kNodeBytes * n + 32,
                     [n](SharedRegion& r) -> int32_t& { return r.Nodes[n].EventWriteIndex; }});
  }
  return words;
}

struct Buffer {
  Buffer() { std::memset(bytes, 0, sizeof bytes); }
  SharedRegion& region() { return *reinterpret_cast<SharedRegion*>(bytes); }
  alignas(16) unsigned char bytes[kRegionBytes];
};

int32_t read_at(const unsigned char* bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}
void write_at(unsigned char* bytes, size_t offset, int32_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

// The last byte of each table and of the region, written through the types,
// lands where the service's byte offsets say that table ends: a table with a
// wrong element size or count would move it.
TEST(Layout, EachTableEndsWhereTheServicesNextPartBegins) {
  struct End {
    const char* what;
    std::function<unsigned char*(SharedRegion&)> last_byte;
    size_t offset;
  };
  const End ends[] = {
      {"the handle table",
       [](SharedRegion& r) { return reinterpret_cast<unsigned char*>(&r.Slots[256]) + 7; },
       kSlotsAt + kSlotBytes * 257 - 1},
      {"the caller records",
       [](SharedRegion& r) { return reinterpret_cast<unsigned char*>(&r.Records[254]) + 51; },
       kRecordsAt + kRecordBytes * 256 - 1},
      {"the node blocks",
       [](SharedRegion& r) { return reinterpret_cast<unsigned char*>(&r.Nodes[15]) + 4167; },
       kExchangeAt - 1},
      {"the region", [](SharedRegion& r) { return &r.ExchangeArea[kExchangeBytes - 1]; },
       kRegionBytes - 1},
  };
  for (const End& end : ends) {
    auto buffer = std::make_unique<Buffer>();
    *end.last_byte(buffer->region()) = 0xE7;
    EXPECT_EQ(buffer->bytes[end.offset], 0xE7) << end.what;
    size_t changed = 0;
    for (unsigned char byte : buffer->bytes) changed += byte != 0;
    EXPECT_EQ(changed, 1u) << end.what;
  }
}

TEST(Layout, ValuesAtByteOffsetsReadBackThroughTheTypes) {
  auto buffer = std::make_unique<Buffer>();
  std::vector<Word> words = every_word();
  int32_t value = 0x11223300;
  for (const Word& w : words) write_at(buffer->bytes, w.offset, ++value);
  value = 0x11223300;
  for (const Word& w : words) EXPECT_EQ(w.word(buffer->region()), ++value) << w.name;
}

TEST(Layout, ValuesWrittenThroughTheTypesLandAtTheirByteOffsets) {
  std::vector<Word> words = every_word();
  int32_t value = 0x55667700;
  for (const Word& w : words) {
    auto buffer = std::make_unique<Buffer>();
    w.word(buffer->region()) = ++value;
    EXPECT_EQ(read_at(buffer->bytes, w.offset), value) << w.name;
    // Nothing else changed: the word is exactly those 4 bytes.
    size_t changed = 0;
    for (unsigned char byte : buffer->bytes) changed += byte != 0;
    EXPECT_EQ(changed, 4u) << w.name;
  }
}

TEST(Layout, RingSlotsAndTheExchangeAreaLieWhereTheServiceWritesThem) {
  auto buffer = std::make_unique<Buffer>();
  unsigned char* bytes = buffer->bytes;
  SharedRegion& r = buffer->region();
  for (int n : {0, 7, 15}) {
    for (int e : {0, 1, 15}) {
      size_t at = kNodesAt + kNodeBytes * n + kRingAt + kRingSlotBytes * e;
      bytes[at] = 0xA1;
      bytes[at + kRingSlotBytes - 1] = 0xA2;
      EXPECT_EQ(r.Nodes[n].EventRing[e][0], 0xA1) << n << "/" << e;
      EXPECT_EQ(r.Nodes[n].EventRing[e][kRingSlotBytes - 1], 0xA2) << n << "/" << e;
      r.Nodes[n].EventRing[e][1] = 0xB3;
      EXPECT_EQ(bytes[at + 1], 0xB3) << n << "/" << e;
    }
  }
  bytes[kExchangeAt] = 0xC4;
  bytes[kExchangeAt + kExchangeBytes - 1] = 0xC5;
  EXPECT_EQ(r.ExchangeArea[0], 0xC4);
  EXPECT_EQ(r.ExchangeArea[kExchangeBytes - 1], 0xC5);
}

TEST(Layout, Handle256sRecordWouldLieOnNode0sBlock) {
  // Why the library never uses handle 256: its record would start where
  // node 0's block does, so its Pid would be node 0's first word.
  auto buffer = std::make_unique<Buffer>();
  write_at(buffer->bytes, kRecordsAt + kRecordBytes * 256, 0x256);
  EXPECT_EQ(buffer->region().Nodes[0].Reserved0, 0x256);
  unsigned char* end_of_records =
      reinterpret_cast<unsigned char*>(&buffer->region().Records[254]) + kRecordBytes;
  EXPECT_EQ(end_of_records, reinterpret_cast<unsigned char*>(&buffer->region().Nodes[0]));
}

}  // namespace
