/*
 * Exercises the relay service's half of the protocol on a SharedRegion in ordinary heap memory,
 * with no shared segment and no second process. A test prepares a region, calls the relay-side
 * functions on it and reads the words and bytes back directly. The bring-up tests start from
 * garbage, so a word left unset shows up; the others start from zeros, so a stray write does. Each
 * region belongs to one test, so no test depends on another.
 */
#include "protocol/relay_side.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace sptools {
namespace {

// A region full of garbage, as another writer or an old run may leave it.
std::unique_ptr<SharedRegion> dirty_region() {
  auto region = std::make_unique<SharedRegion>();
  std::memset(region.get(), 0xAB, sizeof(SharedRegion));
  return region;
}

TEST(BringUp, OffersHandles1To255AndNever256) {
  auto region = dirty_region();
  bring_up(*region, {.sp_count = 3, .ready_nodes = 2, .service_pid = 4321});
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    EXPECT_EQ(region->Slots[handle].Free, 1) << handle;
    EXPECT_EQ(record_of(*region, handle).Pid, -1) << handle;
    EXPECT_EQ(record_of(*region, handle).Node, -1) << handle;
    EXPECT_EQ(record_of(*region, handle).EventWaiting, 0) << handle;
  }
  // Record 256 would start at 2104 + 52 * 256 = 15416, the first byte of node block 0, so a caller
  // holding that handle would write over the node's words.
  EXPECT_EQ(region->Slots[SPLINK_HANDLE_SLOTS].Free, 0) << "handle 256 overlays node 0";
  EXPECT_EQ(region->Nodes[0].State, 1);
  EXPECT_EQ(region->Nodes[1].State, 1);
  EXPECT_EQ(region->Nodes[2].State, 0);
  EXPECT_EQ(region->SpCount, 3);
  EXPECT_EQ(region->ServicePid, 4321);
  EXPECT_EQ(region->CurrentHandle, -1);
  EXPECT_EQ(region->ResetEventNode, -1);
  EXPECT_EQ(region->Nodes[5].EventWriteIndex, 0);
}

TEST(OfferService, CanKeepTheRecordsAndOfferFewerHandles) {
  auto region = dirty_region();
  offer_service(*region,
                {.sp_count = 1, .ready_nodes = 1, .free_handles = 2, .clear_records = false});
  EXPECT_EQ(region->Slots[2].Free, 1);
  EXPECT_EQ(region->Slots[3].Free, 0);
  EXPECT_EQ(record_of(*region, 3).Pid, -1);
  // Built from the same fill byte, so equality shows the word was left alone, although Pid in the
  // same record was reset to -1.
  int32_t untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(record_of(*region, 3).EventWaiting, untouched);
}

TEST(PostRingEvent, FillsTheSlotAdvancesTheIndexAndWakesOnlyWaitersOnTheNode) {
  auto region = std::make_unique<SharedRegion>();
  bring_up(*region, {.sp_count = 2, .ready_nodes = 2});
  record_of(*region, 4).EventWaiting = 1;
  record_of(*region, 4).EventNode = 1;
  record_of(*region, 5).EventWaiting = 1;
  record_of(*region, 5).EventNode = 0;  // another node
  record_of(*region, 6).EventNode = 1;  // not waiting
  // Filled with 0xEE so that the zero expected after the seven message bytes has to come from
  // post_ring_event, not from the fresh region.
  std::memset(region->Nodes[1].EventRing[0], 0xEE, SPLINK_RING_SLOT_SIZE);
  const std::vector<uint8_t> message = {3, 1, 0, 0, 0, 0, 7};
  post_ring_event(*region, 1, message);
  EXPECT_EQ(0, std::memcmp(region->Nodes[1].EventRing[0], message.data(), message.size()));
  EXPECT_EQ(region->Nodes[1].EventRing[0][message.size()], 0) << "the rest of the slot is zeroed";
  EXPECT_EQ(region->Nodes[1].EventWriteIndex, 1);
  EXPECT_EQ(record_of(*region, 4).EventReady, 1);
  EXPECT_EQ(record_of(*region, 5).EventReady, 0);
  EXPECT_EQ(record_of(*region, 6).EventReady, 0);
}

TEST(PostRingEvent, WrapsAfterTheLastSlotAndRestartsFromABadIndex) {
  auto region = std::make_unique<SharedRegion>();
  const std::vector<uint8_t> message(SPLINK_RING_SLOT_SIZE + 10, 0x42);  // cut to one slot
  region->Nodes[0].EventWriteIndex = SPLINK_RING_SLOTS - 1;
  post_ring_event(*region, 0, message);
  EXPECT_EQ(region->Nodes[0].EventWriteIndex, 0);
  EXPECT_EQ(region->Nodes[0].EventRing[SPLINK_RING_SLOTS - 1][SPLINK_RING_SLOT_SIZE - 1], 0x42);
  // 99 lies outside the ring, so posting restarts at slot 0 and leaves index 1; reducing 99 modulo
  // 16 would have left 4.
  region->Nodes[0].EventWriteIndex = 99;
  post_ring_event(*region, 0, message);
  EXPECT_EQ(region->Nodes[0].EventWriteIndex, 1);
}

TEST(LeaveAnswer, WritesReplyLengthStatusAndIoComplete) {
  auto region = std::make_unique<SharedRegion>();
  const std::vector<uint8_t> reply = {5, 2, 0, 0, 0, 0, 1, 2};
  leave_answer(*region, 7, 0x21, reply, 100);
  EXPECT_EQ(0, std::memcmp(region->ExchangeArea + 2, reply.data(), reply.size()));
  EXPECT_EQ(region->FrameLength, 100) << "the length is the one given, not the bytes' count";
  EXPECT_EQ(record_of(*region, 7).ExchangeStatus, 0x21);
  EXPECT_EQ(region->IoComplete, 1);
  leave_answer(*region, SPLINK_HANDLE_SLOTS, 0x22, reply, 8);  // 256: no record is written
  // The whole block is compared: the ExchangeStatus of a record 256 would land at byte 8 of node
  // 0.
  const NodeBlock zero{};
  EXPECT_EQ(0, std::memcmp(&region->Nodes[0], &zero, sizeof zero)) << "handle 256 overlays node 0";
  EXPECT_EQ(region->FrameLength, 8);
}

TEST(FramedMessage, IsBoundedByTheExchangeArea) {
  auto region = std::make_unique<SharedRegion>();
  region->ExchangeArea[0] = 0x00;
  region->ExchangeArea[1] = 0x0A;
  EXPECT_EQ(framed_message(*region).size(), 9u);
  // The length bytes now read 0xFF0A = 65290, far more than the area holds.
  region->ExchangeArea[0] = 0xFF;
  EXPECT_EQ(framed_message(*region).size(), size_t{SPLINK_MAX_REPLY_LENGTH});
  // With no check byte to take off, the size must stay 0 and not wrap round to a huge size_t.
  region->ExchangeArea[0] = region->ExchangeArea[1] = 0;
  EXPECT_EQ(framed_message(*region).size(), 0u);
}

}  // namespace
}  // namespace sptools
