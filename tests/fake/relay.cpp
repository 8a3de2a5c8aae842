/*
 * Plays the relay service by writing to the fake region through the sptools helpers. Once the
 * service is started, an answering function installs the world's single signal hook, replacing any
 * earlier one, and each successful signal then leaves a reply before the signalling call returns.
 */
#include "relay.h"

#include <gtest/gtest.h>

#include "protocol/relay_side.h"

namespace splink::fake {

void start_service(int sp_count, int ready_nodes) {
  World& w = world();
  w.segment_exists = true;
  w.segment_holders.insert(kServicePid);  // the service has the segment attached
  sptools::offer_service(
      *region(), {.sp_count = sp_count, .ready_nodes = ready_nodes, .service_pid = kServicePid});
}

// Echoes the framed request when `bytes` is empty.
static void reply(int32_t status, const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out = bytes.empty() ? framed_request() : bytes;
  // Clipped before its size is taken, so the reported length matches the bytes left; leave_answer
  // itself passes on whatever length it is given.
  if (out.size() > SPLINK_MAX_REPLY_LENGTH) out.resize(SPLINK_MAX_REPLY_LENGTH);
  leave_answer(status, out, static_cast<int32_t>(out.size()));
}

void answer_requests(int32_t status, std::vector<unsigned char> bytes) {
  world().on_signal = [status, bytes](int) { reply(status, bytes); };
}

void answer_with_statuses(std::vector<int32_t> statuses) {
  // Shared so that copies of the hook advance one position. Statuses {5, 0} answer the first
  // request with 5 and every later one with 0.
  auto next = std::make_shared<size_t>(0);
  world().on_signal = [statuses, next](int) {
    size_t i = *next < statuses.size() ? (*next)++ : statuses.size() - 1;
    reply(statuses[i], {});
  };
}

void leave_answer(int32_t status, const std::vector<unsigned char>& bytes, int32_t frame_length) {
  SharedRegion& r = *region();
  sptools::leave_answer(r, sptools::load(r.CurrentHandle), status, bytes, frame_length);
}

void post_event(int n, const std::vector<unsigned char>& message) {
  sptools::post_ring_event(*region(), n, message);
}

void post_reset_event(int n, int32_t code) { sptools::post_reset_event(*region(), n, code); }

int open_handle(int n, int buffer_kb) {
  int handle = -1;
  int rc = OpenSPDriverNode(&handle, buffer_kb, n, nullptr, 0);
  // A failed expectation does not stop the test, so the handle is returned even then.
  EXPECT_EQ(rc, RC_SUCCESS) << "open of node " << n;
  return handle;
}

CallerRecord& record(int handle) { return region()->Records[handle - 1]; }
NodeBlock& node(int n) { return region()->Nodes[n]; }

std::vector<unsigned char> framed_request() {
  std::span<const uint8_t> message = sptools::framed_message(*region());
  return {message.begin(), message.end()};
}

}  // namespace splink::fake
