// The one word accessor: every word it writes lands byte-exact, little-endian,
// at the offset the relay service expects and nowhere else; the offset form
// and the member form name the same words; and a word it stores publishes
// the bytes written before it to a reader in another thread (run under the
// thread sanitizer, a weaker accessor shows up as a data race).
#include "protocol/words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/relay_side.h"
#include "protocol/tests/word_offsets.h"

namespace {

using splink::protocol::is_word_offset;
using splink::protocol::load;
using splink::protocol::load_at;
using splink::protocol::store;
using splink::protocol::store_at;

using splink::layout_cases::every_word;
using splink::layout_cases::Word;

// A value whose four bytes all differ, so a swapped or shifted byte shows.
constexpr int32_t kPattern = static_cast<int32_t>(0x8A3C5E71);
constexpr unsigned char kPatternBytes[4] = {0x71, 0x5E, 0x3C, 0x8A};  // little-endian

const unsigned char* bytes_of(const SharedRegion& region) {
  return reinterpret_cast<const unsigned char*>(&region);
}

// How many bytes of the region differ from zero outside [offset, offset + 4).
size_t stray_bytes(const SharedRegion& region, size_t offset) {
  size_t stray = 0;
  for (size_t i = 0; i < sizeof(SharedRegion); ++i) {
    if ((i < offset || i >= offset + 4) && bytes_of(region)[i] != 0) ++stray;
  }
  return stray;
}

TEST(Words, AStoreThroughAMemberLandsAtItsOffsetAndNowhereElse) {
  for (const Word& c : every_word()) {
    auto region = std::make_unique<SharedRegion>();
    store(c.word(*region), kPattern);
    EXPECT_EQ(0, std::memcmp(bytes_of(*region) + c.offset, kPatternBytes, 4)) << c.name;
    EXPECT_EQ(stray_bytes(*region, c.offset), 0u) << c.name;
    EXPECT_EQ(load(c.word(*region)), kPattern) << c.name;
  }
}

TEST(Words, TheOffsetFormNamesTheSameWords) {
  for (const Word& c : every_word()) {
    auto region = std::make_unique<SharedRegion>();
    ASSERT_TRUE(is_word_offset(c.offset)) << c.name;
    store_at(*region, c.offset, kPattern);
    EXPECT_EQ(load(c.word(*region)), kPattern) << c.name;
    EXPECT_EQ(stray_bytes(*region, c.offset), 0u) << c.name;
    store(c.word(*region), -1);
    EXPECT_EQ(load_at(*region, c.offset), -1) << c.name;
  }
}

TEST(Words, OnlyWholeAlignedWordsInsideTheRegionAreWordOffsets) {
  struct Case {
    size_t offset;
    bool whole_word;
  } cases[] = {
      {0, true},
      {4, true},
      {2, false},
      {SPLINK_SHM_SIZE - 4, true},  // the last word of the exchange area
      {SPLINK_SHM_SIZE - 2, false},
      {SPLINK_SHM_SIZE, false},
      {SPLINK_SHM_SIZE + 4, false},
      {static_cast<size_t>(-4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_word_offset(c.offset), c.whole_word) << c.offset;
}

// The relay side writes its answer with the same accessor; what a library
// call would read at the layout's offsets is what it wrote.
TEST(Words, ARelaySideAnswerReadsBackAtTheLayoutOffsets) {
  auto region = std::make_unique<SharedRegion>();
  sptools::bring_up(*region, {.sp_count = 3, .ready_nodes = 2, .service_pid = 4321});
  EXPECT_EQ(load_at(*region, 20), 3) << "SpCount";
  EXPECT_EQ(load_at(*region, 32), 4321) << "ServicePid";
  EXPECT_EQ(load_at(*region, 12), -1) << "CurrentHandle";
  EXPECT_EQ(load_at(*region, 56 + 8 * 9 + 4), 1) << "handle 9 offered";
  EXPECT_EQ(load_at(*region, 2108), 0) << "handle 256 never offered";
  EXPECT_EQ(load_at(*region, 15416 + 4168 * 2 + 4), 0) << "node 2 not ready";

  const std::vector<uint8_t> reply = {5, 2, 0, 0, 0, 0, 1, 2};
  sptools::leave_answer(*region, 7, 0x21, reply, static_cast<int32_t>(reply.size()));
  EXPECT_EQ(load_at(*region, 24), 8) << "FrameLength";
  EXPECT_EQ(load_at(*region, 2104 + 52 * 7 + 8), 0x21) << "handle 7 ExchangeStatus";
  EXPECT_EQ(load_at(*region, 28), 1) << "IoComplete";
  EXPECT_EQ(0, std::memcmp(bytes_of(*region) + offsetof(SharedRegion, ExchangeArea) + 2,
                           reply.data(), reply.size()));
}

// One thread posts ring events through the relay side, the other waits on
// EventWriteIndex and then copies the slot with plain memcpy, as the
// library does. The store of the index must publish the slot's bytes: with
// an accessor that orders nothing, the copy races with the next fill.
TEST(Words, TheIndexStorePublishesTheSlotBytesToAnotherThread) {
  auto region = std::make_unique<SharedRegion>();
  constexpr int kEvents = 200;
  NodeBlock& block = region->Nodes[3];
  int32_t& acknowledged = region->Records[0].EventReadIndex;  // reader to writer
  std::thread relay([&] {
    for (int event = 1; event <= kEvents; ++event) {
      while (load(acknowledged) != event - 1) std::this_thread::yield();
      const std::vector<uint8_t> message(SPLINK_RING_SLOT_SIZE, static_cast<uint8_t>(event));
      sptools::write_ring_slot(*region, 3, message);
    }
  });
  int mismatches = 0;
  for (int event = 1; event <= kEvents; ++event) {
    int32_t expected_index = event % SPLINK_RING_SLOTS;
    while (load(block.EventWriteIndex) != expected_index) std::this_thread::yield();
    uint8_t slot[SPLINK_RING_SLOT_SIZE];
    std::memcpy(slot, block.EventRing[(event - 1) % SPLINK_RING_SLOTS], sizeof slot);
    for (uint8_t byte : slot) mismatches += byte != static_cast<uint8_t>(event);
    store(acknowledged, event);
  }
  relay.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
