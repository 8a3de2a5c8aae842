/*
 * Answers one request taken from the shared region. handle_request copies the handle, node and
 * frame out, refuses a request with no valid node or a malformed frame, and passes the message to
 * answer_message. There the node's armed faults either replace the model's answer or alter it, and
 * deliver writes the result at once or through the scheduler. The copied values travel in an
 * Answer, so a late reply still carries the handle of its own request.
 */
#include "exchange.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "log.h"
#include "protocol/message.h"
#include "protocol/relay_side.h"

namespace sprelay {

using sptools::is_node;
using sptools::load;

namespace {

constexpr int32_t kBadFrameStatus = 1;
constexpr int32_t kMinFrameLength = 7;
constexpr size_t kLengthBytes = sptools::kFrameLengthBytes;

struct Answer {
  int32_t handle = -1;
  int32_t node = -1;
  sptools::Bytes reply;
  int32_t status = 0;
  std::optional<int32_t> length;  // FrameLength override
};

// The frame as it stands: its length bytes and up to `frame_length` more.
sptools::Bytes snapshot_frame(const SharedRegion& region, int32_t frame_length) {
  // The clamp bounds the copy only. frame_problem gets the unclamped length, so a negative or
  // oversized FrameLength is still refused.
  size_t count = kLengthBytes + std::clamp<int32_t>(frame_length, 0, SPLINK_MAX_FRAME_LENGTH);
  return sptools::Bytes(region.ExchangeArea, region.ExchangeArea + count);
}

// Why the frame cannot be taken, or empty when it is sound.
std::string frame_problem(const sptools::Bytes& frame, int32_t frame_length) {
  // Must come first: within this range the snapshot holds exactly frame_length bytes after the
  // length bytes, and the subtraction below cannot wrap.
  if (frame_length < kMinFrameLength || frame_length > SPLINK_MAX_FRAME_LENGTH) {
    return "frame length out of range";
  }
  if (frame[0] * 256 + frame[1] != frame_length) return "length bytes disagree with FrameLength";
  // The sum includes the trailing check byte: message bytes adding up to 300 need a check byte of
  // 212, making 512.
  int sum = std::accumulate(frame.begin() + kLengthBytes, frame.end(), 0);
  if (sum % 256 != 0) return "check byte wrong";
  std::span<const uint8_t> message(frame.data() + kLengthBytes, frame.size() - kLengthBytes - 1);
  if (splink::protocol::declared_length_of(message) != message.size()) {
    return "message header disagrees with the frame length";
  }
  return {};
}

// Reply bytes beyond the reply itself, written when a length override
// reaches past it: reply byte k reads k mod 256, so a caller can tell how far
// a copy went.
void fill_beyond_reply(SharedRegion& region, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    region.ExchangeArea[kLengthBytes + k] = static_cast<uint8_t>(k);
  }
}

void write_answer(SimState& sim, const Answer& answer) {
  SharedRegion& region = sim.region();
  size_t count = std::min<size_t>(answer.reply.size(), SPLINK_MAX_REPLY_LENGTH);
  sptools::put_reply(region, answer.reply);
  int32_t frame_length = answer.length.value_or(static_cast<int32_t>(count));
  // A reply of 10 bytes with an override of 14 gets bytes 10 to 13 filled in. A shorter or
  // negative override only changes the published length, and the signed comparison keeps a
  // negative one away from the size_t conversion.
  if (frame_length > static_cast<int32_t>(count)) {
    fill_beyond_reply(region, count, std::min<size_t>(frame_length, SPLINK_MAX_REPLY_LENGTH));
  }
  sptools::complete_exchange(region, answer.handle, frame_length, answer.status);
  // Requests that named no node are answered here too, so the index has to be checked.
  if (is_node(answer.node)) ++sim.nodes[answer.node].stats.answers;
  log_at(1, "reply node=%d handle=%d status=%d length=%d bytes=%s", answer.node, answer.handle,
         answer.status, frame_length, sptools::to_hex({answer.reply.data(), count}).c_str());
}

// The timers capture the answer by value because the caller's copy is gone when they fire. The
// second gap counts from the first answer: a delay of 200 and a gap of 50 write at 200 and 250 ms.
void deliver(SimState& sim, const Answer& answer, int delay_ms, std::optional<int> second_gap_ms) {
  if (delay_ms == 0) {
    write_answer(sim, answer);
  } else {
    log_at(2, "answer for node %d due in %d ms", answer.node, delay_ms);
    sim.scheduler.after(std::chrono::milliseconds(delay_ms),
                        [&sim, answer] { write_answer(sim, answer); });
  }
  if (second_gap_ms) {
    sim.scheduler.after(std::chrono::milliseconds(delay_ms + *second_gap_ms), [&sim, answer] {
      log_at(1, "answering node %d a second time", answer.node);
      write_answer(sim, answer);
    });
  }
}

// The SP's answer with the node's faults applied, then delivered.
void answer_message(SimState& sim, int32_t node, int32_t handle, std::span<const uint8_t> message) {
  NodeSim& target = sim.nodes[node];
  NodeFaults& faults = target.faults;
  // Taken before the other faults, so a silenced request does not use up their countdowns.
  if (faults.silent.take()) {
    log_at(1, "silent: node %d leaves the request unanswered", node);
    return;
  }
  Answer answer{handle, node, {}, 0, std::nullopt};
  // A forced failure skips the model, leaves the reply empty and does not count against
  // reply_status.
  if (std::optional<int32_t> status = faults.fail.take()) {
    answer.status = *status;
  } else {
    ModelAnswer model = target.model.answer(message);
    answer.reply = std::move(model.reply);
    answer.status = model.status;
    std::optional<uint8_t> forced = faults.reply_status.take();
    if (forced && answer.reply.size() > splink::protocol::kStatusOffset) {
      answer.reply[splink::protocol::kStatusOffset] = *forced;
    }
  }
  answer.length = faults.length.take();
  // Both delays add up when armed together: 100 and 500 give 600 ms.
  int delay_ms = faults.delay_ms.take().value_or(0) + faults.late_ms.take().value_or(0);
  deliver(sim, answer, delay_ms, faults.twice_gap_ms.take());
}

}  // namespace

void handle_request(SimState& sim) {
  SharedRegion& region = sim.region();
  int32_t frame_length = load(region.FrameLength);
  int32_t handle = load(region.CurrentHandle);
  int32_t node = load(region.CurrentNode);
  sptools::Bytes frame = snapshot_frame(region, frame_length);
  log_at(1, "request node=%d handle=%d length=%d frame=%s", node, handle, frame_length,
         sptools::to_hex(frame).c_str());
  if (!is_node(node)) {
    ++sim.requests_without_node;
    log_at(1, "request names no node (CurrentNode %d): status %d", node, kBadFrameStatus);
    write_answer(sim, {handle, node, {}, kBadFrameStatus, std::nullopt});
    return;
  }
  NodeStats& stats = sim.nodes[node].stats;
  ++stats.requests;
  stats.last_frame = sptools::to_hex(frame);
  if (std::string problem = frame_problem(frame, frame_length); !problem.empty()) {
    ++stats.bad_frames;
    log_at(1, "bad frame on node %d (%s): status %d", node, problem.c_str(), kBadFrameStatus);
    write_answer(sim, {handle, node, {}, kBadFrameStatus, std::nullopt});
    return;
  }
  std::span<const uint8_t> message(frame.data() + kLengthBytes, frame.size() - kLengthBytes - 1);
  // Heartbeats are only counted here; they then go through the model and the faults like other
  // requests.
  if (splink::protocol::is_heartbeat_request(message)) {
    ++stats.heartbeats;
    log_at(1, "heartbeat node=%d handle=%d", node, handle);
  }
  answer_message(sim, node, handle, message);
}

}  // namespace sprelay
