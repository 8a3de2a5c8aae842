// The layout seen through the public types against a byte-level mirror of
// the offsets the relay service uses.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_platform.h"

namespace {

int32_t word_at(const unsigned char* bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

TEST(Layout, SectionsAddUp) {
  EXPECT_EQ(56 + 8 * 256, 2104);
  EXPECT_EQ(2104 + 52 * 256, 15416);
  EXPECT_EQ(15416 + 4168 * 16, 82104);
  EXPECT_EQ(82104 + 4264, SPLINK_SHM_SIZE);
  EXPECT_EQ(sizeof(SharedRegion), 86368u);
}

TEST(Layout, WordsWrittenThroughTypesLandAtTheirAbsoluteOffsets) {
  alignas(16) static unsigned char bytes[SPLINK_SHM_SIZE];
  std::memset(bytes, 0, sizeof bytes);
  auto* r = reinterpret_cast<SharedRegion*>(bytes);
  struct Case {
    int32_t* word;
    size_t offset;
  } cases[] = {
      {&r->ResetInProgress, 8},          {&r->CurrentHandle, 12},
      {&r->CurrentNode, 16},             {&r->SpCount, 20},
      {&r->FrameLength, 24},             {&r->IoComplete, 28},
      {&r->ServicePid, 32},              {&r->CurrentExtra, 40},
      {&r->ResetEventCode, 48},          {&r->ResetEventNode, 52},
      {&r->Slots[1].Free, 68},           {&r->Slots[256].Free, 2108},
      {&r->Records[0].Pid, 2156},        {&r->Records[0].BufferSize, 2160},
      {&r->Records[0].EventReady, 2204}, {&r->Records[254].Pid, 2104 + 52 * 255},
      {&r->Nodes[0].State, 15420},       {&r->Nodes[0].EventWriteIndex, 15448},
      {&r->Nodes[15].State, 77940},      {&r->Nodes[15].EventWriteIndex, 77968},
  };
  int32_t marker = 0x01020304;
  for (const Case& c : cases) {
    *c.word = ++marker;
    EXPECT_EQ(word_at(bytes, c.offset), marker) << "offset " << c.offset;
  }
  EXPECT_EQ(r->Nodes[0].EventRing[0] - bytes, 15456);
  EXPECT_EQ(r->Nodes[15].EventRing[15] - bytes, 81816);
  EXPECT_EQ(r->Nodes[15].EventRing[15] + 256 - bytes, 82072);
  EXPECT_EQ(r->ExchangeArea - bytes, 82104);
  // Handle 256's record would start on node 0's block.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&r->Records[254]) + 52 - bytes, 15416);
}

}  // namespace
