#include "relay.h"

#include <gtest/gtest.h>

#include <cstring>

namespace splink::fake {

void start_service(int sp_count, int ready_nodes) {
  World& w = world();
  w.segment_exists = true;
  SharedRegion* r = region();
  r->ServicePid = kServicePid;
  w.segment_holders.insert(kServicePid);
  r->ResetEventNode = -1;
  r->CurrentHandle = r->CurrentNode = r->CurrentExtra = -1;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    r->Slots[h].Free = 1;
    r->Records[h - 1].Pid = -1;
    r->Records[h - 1].Node = -1;
  }
  for (int n = 0; n < ready_nodes; ++n) r->Nodes[n].State = 1;
  r->SpCount = sp_count;
}

// Echoes the framed request when `bytes` is empty.
static void reply(int32_t status, const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out = bytes.empty() ? framed_request() : bytes;
  if (out.size() > SPLINK_MAX_REPLY_LENGTH) out.resize(SPLINK_MAX_REPLY_LENGTH);
  leave_answer(status, out, static_cast<int32_t>(out.size()));
}

void answer_requests(int32_t status, std::vector<unsigned char> bytes) {
  world().on_signal = [status, bytes](int) { reply(status, bytes); };
}

void answer_with_statuses(std::vector<int32_t> statuses) {
  auto next = std::make_shared<size_t>(0);
  world().on_signal = [statuses, next](int) {
    size_t i = *next < statuses.size() ? (*next)++ : statuses.size() - 1;
    reply(statuses[i], {});
  };
}

void leave_answer(int32_t status, const std::vector<unsigned char>& bytes, int32_t frame_length) {
  SharedRegion* r = region();
  std::memcpy(r->ExchangeArea + 2, bytes.data(),
              std::min<size_t>(bytes.size(), SPLINK_MAX_REPLY_LENGTH));
  r->FrameLength = frame_length;
  int handle = r->CurrentHandle;
  if (handle >= 1 && handle <= SPLINK_MAX_HANDLE) r->Records[handle - 1].ExchangeStatus = status;
  r->IoComplete = 1;
}

void post_event(int n, const std::vector<unsigned char>& message) {
  SharedRegion* r = region();
  NodeBlock& block = r->Nodes[n];
  int slot = block.EventWriteIndex;
  std::memset(block.EventRing[slot], 0, SPLINK_RING_SLOT_SIZE);
  std::memcpy(block.EventRing[slot], message.data(),
              std::min<size_t>(message.size(), SPLINK_RING_SLOT_SIZE));
  block.EventWriteIndex = (slot + 1) % SPLINK_RING_SLOTS;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    CallerRecord& rec = r->Records[h - 1];
    if (rec.EventWaiting == 1 && rec.EventNode == n) rec.EventReady = 1;
  }
}

void post_reset_event(int n, int32_t code) {
  region()->ResetEventNode = n;
  region()->ResetEventCode = code;
}

int open_handle(int n, int buffer_kb) {
  int handle = -1;
  int rc = OpenSPDriverNode(&handle, buffer_kb, n, nullptr, 0);
  EXPECT_EQ(rc, RC_SUCCESS) << "open of node " << n;
  return handle;
}

CallerRecord& record(int handle) { return region()->Records[handle - 1]; }
NodeBlock& node(int n) { return region()->Nodes[n]; }

std::vector<unsigned char> framed_request() {
  const unsigned char* area = region()->ExchangeArea;
  int length = (area[0] << 8 | area[1]) - 1;
  return std::vector<unsigned char>(area + 2, area + 2 + (length > 0 ? length : 0));
}

}  // namespace splink::fake
