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

#include "protocol/tests/word_offsets.h"
#include "splink.h"

namespace {

using namespace splink::layout_cases;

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
