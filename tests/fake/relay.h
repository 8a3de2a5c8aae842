// Scripted relay-service behaviour for unit tests on the fake platform.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_platform.h"

namespace splink::fake {

constexpr int kServicePid = 777;

// Obtains the segment as the relay service would and brings it into its
// working state: ServicePid, handles 1..255 free with cleared records, the
// first `ready_nodes` nodes at State 1, then SpCount.
void start_service(int sp_count = 2, int ready_nodes = 2);

// Answers every request: the reply bytes from byte 82106, their count in
// FrameLength, `status` in the current handle's ExchangeStatus, IoComplete 1.
// An empty reply echoes the request's message.
void answer_requests(int32_t status = 0, std::vector<unsigned char> reply = {});
// Answers with the statuses in turn (the last one repeats), echoing.
void answer_with_statuses(std::vector<int32_t> statuses);

// Leaves an answer as a careful or a hostile relay service may: `bytes` from
// exchange byte 2 on (at most the 4262 that fit), `frame_length` in
// FrameLength (not necessarily their count), `status` in the current handle's
// record, then IoComplete.
void leave_answer(int32_t status, const std::vector<unsigned char>& bytes, int32_t frame_length);

// Writes an event into the node's ring as the relay service does: slot at
// EventWriteIndex, advance it, raise EventReady for waiting handles.
void post_event(int node, const std::vector<unsigned char>& message);
void post_reset_event(int node, int32_t code);

// Opens a handle through the library as process `pid`; fails the test on error.
int open_handle(int node = 0, int buffer_kb = 1);

CallerRecord& record(int handle);
NodeBlock& node(int n);

// Bytes of the message that the last request framed in the exchange area.
std::vector<unsigned char> framed_request();

}  // namespace splink::fake
