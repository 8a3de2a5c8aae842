// The six handle building blocks on an in-memory region: what each writes,
// what it leaves alone, and the handles it refuses. Handle 256 and the other
// out-of-range handles are tested with "bait" planted where their slot and
// record would lie, so a missing range check shows up as a wrong result or a
// stray write.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "fake_platform.h"
#include "relay.h"
#include "unit_support.h"

namespace {

using namespace splink::unit;

namespace fake = splink::fake;
using fake::record;
using fake::world;

constexpr int kPid = 4242;
constexpr int32_t kSentinel = 0x5A5A5A5A;

size_t offset_of(const void* word) {
  return static_cast<size_t>(static_cast<const unsigned char*>(word) - world().bytes);
}

void put_word(Bytes& bytes, size_t offset, int32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Offset of the first byte where the region differs from `expected`, or -1.
long first_difference(const Bytes& expected) {
  for (size_t i = 0; i < expected.size(); ++i)
    if (world().bytes[i] != expected[i]) return static_cast<long>(i);
  return -1;
}

// Byte offsets of a handle's Free word and record words, for any handle
// number: 56 + 8h + 4 and 2104 + 52h + 4w.
int64_t free_offset(int64_t handle) { return 60 + 8 * handle; }
int64_t record_word_offset(int64_t handle, int word) { return 2104 + 52 * handle + 4 * word; }
constexpr int kPidWord = 0, kNodeWord = 3;

void plant(int64_t offset, int32_t value) {
  if (offset < 0 || offset + 4 > SPLINK_SHM_SIZE) return;
  std::memcpy(world().bytes + offset, &value, sizeof value);
}

// Makes `handle` look taken and owned by `pid` on `node`, wherever its slot
// and record would lie, even outside the handle range.
void plant_owner(int64_t handle, int pid, int node) {
  plant(free_offset(handle), 0);
  plant(record_word_offset(handle, kPidWord), pid);
  plant(record_word_offset(handle, kNodeWord), node);
}

// Every word of the record set to a sentinel, so untouched words are visible.
void fill_record(int handle) {
  int32_t* words = reinterpret_cast<int32_t*>(&record(handle));
  for (size_t i = 0; i < sizeof(CallerRecord) / 4; ++i)
    words[i] = kSentinel + static_cast<int32_t>(i);
}

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    debug = 0;
    fake::start_service();
    region_ = fake::region();
  }
  SharedRegion* region_ = nullptr;
};

const int kOutOfRange[] = {0, -1, 256, 257, INT_MIN, INT_MAX};

TEST_F(HandlesTest, GetHandleTakesTheLowestFreeHandleAndReusesAFreedLowerOne) {
  EXPECT_EQ(GetHandle(region_), 1);
  EXPECT_EQ(GetHandle(region_), 2);
  EXPECT_EQ(GetHandle(region_), 3);
  for (int h : {1, 2, 3}) EXPECT_EQ(region_->Slots[h].Free, 0) << "handle " << h;
  EXPECT_EQ(region_->Slots[4].Free, 1);

  ASSERT_EQ(FreeHandle(region_, 2), 0);
  EXPECT_EQ(GetHandle(region_), 2);
  EXPECT_EQ(GetHandle(region_), 4);
}

TEST_F(HandlesTest, GetHandleCountsAnyNonzeroFreeWordAsFree) {
  for (int h = 1; h <= 255; ++h) region_->Slots[h].Free = 0;
  region_->Slots[9].Free = 1;
  region_->Slots[7].Free = -5;
  EXPECT_EQ(GetHandle(region_), 7);
  EXPECT_EQ(region_->Slots[7].Free, 0);
  EXPECT_EQ(GetHandle(region_), 9);
}

TEST_F(HandlesTest, GetHandleReachesHandle255ButNeverHandsOut256) {
  for (int h = 1; h <= 254; ++h) region_->Slots[h].Free = 0;
  region_->Slots[256].Free = 1;  // 256 looks free: its record overlays node 0
  EXPECT_EQ(GetHandle(region_), 255);

  Bytes before = snapshot();
  EXPECT_EQ(GetHandle(region_), -1);
  EXPECT_EQ(first_difference(before), -1) << "a full table must be left unchanged";
}

TEST_F(HandlesTest, GetHandleOnAFreshAllZeroRegionFindsEveryHandleTaken) {
  fake::reset();
  world().segment_exists = true;
  Bytes before = snapshot();
  EXPECT_EQ(GetHandle(fake::region()), -1);
  EXPECT_EQ(first_difference(before), -1);
}

TEST_F(HandlesTest, OutOfRangeHandlesAreRefusedWithoutAnyWrite) {
  for (int handle : kOutOfRange) {
    SCOPED_TRACE(testing::Message() << "handle " << handle);
    plant_owner(handle, kPid, 3);
    Bytes before = snapshot();
    EXPECT_EQ(FreeHandle(region_, handle), -1);
    EXPECT_EQ(AddCaller(region_, kPid, 4, 2, handle), -1);
    EXPECT_EQ(RemoveCaller(region_, handle, kPid), -1);
    EXPECT_EQ(first_difference(before), -1);
    EXPECT_EQ(GetNodeFromHandle(region_, handle), -1);
    EXPECT_EQ(ValidateCaller(region_, handle, kPid), 1);
    EXPECT_EQ(first_difference(before), -1);
  }
}

TEST_F(HandlesTest, FreeHandleWritesOnlyTheFreeWordWhetherTakenOrAlreadyFree) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "already free");
    region_->Slots[5].Free = taken ? 0 : 1;
    fill_record(5);
    Bytes expected = snapshot();
    put_word(expected, offset_of(&region_->Slots[5].Free), 1);
    EXPECT_EQ(FreeHandle(region_, 5), 0);
    EXPECT_EQ(first_difference(expected), -1);
  }
}

TEST_F(HandlesTest, AddCallerWritesStatusPidBufferSizeAndNodeOnly) {
  struct Case {
    int handle, bufferKB;
    int32_t buffer_size;
  } cases[] = {
      {1, 1, 1024},
      {1, 32, 32768},
      {255, 32, 32768},          // the last record: node 0's block right after it stays intact
      {7, 0, 0},                 // unchecked: the open has refused this already
      {7, 0x200000, INT32_MIN},  // shifted as a 32-bit value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "handle " << c.handle << ", " << c.bufferKB << " KB");
    fill_record(c.handle);
    region_->Slots[c.handle].Free = 1;  // not checked either
    CallerRecord& r = record(c.handle);
    Bytes expected = snapshot();
    put_word(expected, offset_of(&r.ExchangeStatus), -1);
    put_word(expected, offset_of(&r.Pid), kPid);
    put_word(expected, offset_of(&r.BufferSize), c.buffer_size);
    put_word(expected, offset_of(&r.Node), 6);
    EXPECT_EQ(AddCaller(region_, kPid, c.bufferKB, 6, c.handle), 0);
    EXPECT_EQ(first_difference(expected), -1);
  }
}

TEST_F(HandlesTest, RemoveCallerClearsNodeAndPidForTheOwnerOnly) {
  ASSERT_EQ(AddCaller(region_, kPid, 8, 2, 3), 0);
  region_->Slots[3].Free = 0;
  record(3).ExchangeStatus = 0;
  record(3).HeartbeatActive = 1;
  record(3).EventsRegistered = 1;

  Bytes before = snapshot();
  EXPECT_EQ(RemoveCaller(region_, 3, kOtherPid), -1);
  EXPECT_EQ(first_difference(before), -1) << "a foreign pid must change nothing";

  Bytes expected = before;
  put_word(expected, offset_of(&record(3).Node), -1);
  put_word(expected, offset_of(&record(3).Pid), -1);
  EXPECT_EQ(RemoveCaller(region_, 3, kPid), 0);
  EXPECT_EQ(first_difference(expected), -1) << "only Node and Pid change; Free stays 0";

  EXPECT_EQ(RemoveCaller(region_, 3, kPid), -1) << "second remove: Pid is -1 now";
  EXPECT_EQ(first_difference(expected), -1);
}

TEST_F(HandlesTest, GetNodeFromHandleReadsTheRecordsNodeWord) {
  ASSERT_EQ(AddCaller(region_, kPid, 1, 9, 4), 0);
  EXPECT_EQ(GetNodeFromHandle(region_, 4), 9);
  ASSERT_EQ(RemoveCaller(region_, 4, kPid), 0);
  EXPECT_EQ(GetNodeFromHandle(region_, 4), -1) << "a closed handle has no node";
  record(4).Node = 77;  // not checked against 0..15: its callers do that
  EXPECT_EQ(GetNodeFromHandle(region_, 4), 77);
}

TEST_F(HandlesTest, ValidateCallerAcceptsOnlyTheOwnerOfATakenHandle) {
  ASSERT_EQ(AddCaller(region_, kPid, 1, 5, 6), 0);
  region_->CurrentHandle = -1;
  region_->CurrentNode = -1;

  region_->Slots[6].Free = 1;  // filled record, but the handle is free
  Bytes before = snapshot();
  EXPECT_EQ(ValidateCaller(region_, 6, kPid), 1);
  EXPECT_EQ(first_difference(before), -1);

  region_->Slots[6].Free = 0;
  before = snapshot();
  EXPECT_EQ(ValidateCaller(region_, 6, kOtherPid), 1);
  EXPECT_EQ(first_difference(before), -1);

  Bytes expected = before;
  put_word(expected, offset_of(&region_->CurrentNode), 5);
  put_word(expected, offset_of(&region_->CurrentHandle), 6);
  EXPECT_EQ(ValidateCaller(region_, 6, kPid), 0);
  EXPECT_EQ(first_difference(expected), -1);
}

}  // namespace
