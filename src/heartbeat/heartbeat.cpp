// The reverse heartbeat: a fixed request sent through the command exchange
// every five seconds on the registering thread, until deregistered.
#include <cstring>

#include "protocol/message.h"
#include "region/access.h"

using namespace splink;

namespace {

constexpr unsigned kBeatPauseSeconds = protocol::kBeatPauseSeconds;
constexpr auto& kHeartbeatRequest = protocol::kHeartbeatRequest;
constexpr size_t kReplyStatusByte = protocol::kStatusOffset;
// Large enough for any reply the exchange may copy, whatever the handle's
// buffer size: the exchange never copies more than the exchange area holds.
constexpr size_t kHeartbeatBufferBytes = SPLINK_MAX_REPLY_LENGTH;

bool heartbeat_active(const CallerRecord& record) { return load(record.HeartbeatActive) != 0; }

// The reply's Status byte for the report: only a whole reply has one.
int reported_status(int rc, const unsigned char* buffer) {
  return rc == RC_SUCCESS ? buffer[kReplyStatusByte] : -1;
}

int beat_until_stopped(int handle, const CallerRecord& record, SpBeatReport report, void* context) {
  unsigned char buffer[kHeartbeatBufferBytes];
  for (;;) {
    if (!heartbeat_active(record)) return RC_SUCCESS;
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, kHeartbeatRequest.data(), kHeartbeatRequest.size());
    int rc = SystemDataIO(handle, buffer, 0);
    if (report) report(context, rc, reported_status(rc, buffer));
    if (!heartbeat_active(record)) return RC_SUCCESS;
    if (rc != RC_SUCCESS || buffer[kReplyStatusByte] != 0) return RC_HB_FAILED;
    platform::pause_seconds(kBeatPauseSeconds);
  }
}

// Registration under the lock: RC_SUCCESS when this call now owns the beat.
int claim_heartbeat(SharedRegion* region, int handle) {
  int32_t node = GetNodeFromHandle(region, handle);
  if (!is_valid_node(node)) return RC_INVALID_HANDLE;
  protocol::NodeStep step =
      protocol::node_step(protocol::Call::kHeartbeat,
                          protocol::node_verdict(node, load(node_block(region, node).State)));
  if (step.kind != protocol::NodeStep::kGoOn) return step.rc;
  CallerRecord& record = record_of(region, handle);
  if (load(record.HeartbeatActive) == 1) return RC_HB_ALREADY_REGISTERED;
  store(record.HeartbeatActive, 1);
  return RC_SUCCESS;
}

}  // namespace

int RegisterForReverseHB(int handle) {
  return RegisterForReverseHBReport(handle, nullptr, nullptr);
}

int RegisterForReverseHBReport(int handle, SpBeatReport report, void* context) {
  if (!is_usable_handle(handle)) return RC_INVALID_HANDLE;
  RegionSession session;
  int rc = enter_frame(session, protocol::frame_codes(protocol::Call::kHeartbeat));
  if (rc != RC_SUCCESS) return rc;
  rc = claim_heartbeat(session.region(), handle);
  if (rc != RC_SUCCESS) return rc;
  session.unlock();
  const CallerRecord& record = record_of(session.region(), handle);
  rc = beat_until_stopped(handle, record, report, context);
  return heartbeat_active(record) ? rc : RC_SUCCESS;
}

int DeRegisterForReverseHB(int handle) {
  if (!is_usable_handle(handle)) return RC_INVALID_HANDLE;
  RegionSession session;
  int rc = enter_frame(session, protocol::frame_codes(protocol::Call::kDeregisterHeartbeat));
  if (rc != RC_SUCCESS) return rc;
  CallerRecord& record = record_of(session.region(), handle);
  if (load(record.HeartbeatActive) != 1) return RC_HB_NOT_REGISTERED;
  store(record.HeartbeatActive, 0);
  return RC_SUCCESS;
}
