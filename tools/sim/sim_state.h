// Everything the simulator knows while it runs: the segment, the timers, and
// per node the SP model, the armed faults and the counters for `stats`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "faults.h"
#include "scheduler.h"
#include "segment.h"
#include "sp_model.h"

namespace sprelay {

struct NodeStats {
  uint64_t requests = 0;
  uint64_t heartbeats = 0;
  uint64_t bad_frames = 0;
  uint64_t answers = 0;
  uint64_t events_posted = 0;
  std::string last_frame;  // hex of the whole frame, length bytes included
};

struct NodeSim {
  SpModel model;
  NodeFaults faults;
  NodeStats stats;
  uint64_t stream_generation = 0;  // bumped to stop the node's event stream
};

struct ResetControl {
  uint64_t clear_generation = 0;    // bumped to void the clears scheduled so far
  uint64_t watch_generation = 0;    // bumped to stop the watch for client resets
  bool declared = false;            // a reset declared by the simulator runs
  std::optional<int> autoclear_ms;  // clear a reset the library declared
  bool autoclear_pending = false;
};

struct SimState {
  explicit SimState(Segment& segment_in) : segment(segment_in) {}

  SharedRegion& region() { return segment.region(); }

  Segment& segment;
  Scheduler scheduler;
  std::array<NodeSim, SPLINK_NODE_COUNT> nodes;
  ResetControl reset;
  uint64_t requests_without_node = 0;  // CurrentNode was not 0..15
  uint64_t reset_events_posted = 0;
  bool stop_requested = false;
};

}  // namespace sprelay
