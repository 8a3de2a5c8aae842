// A stand-in for the relay service, for benchmarks and footprint checks that
// must run the real library against a real segment without the simulator:
// it fills the segment as the relay service does at its start, posts ring
// and reset events, and (in a forked child) answers exchanges on SIGUSR1.
//
// Everything here creates or changes the System V segment under the
// library's fixed key, so each program refuses to run outside the private
// namespaces of tests/integration/in_private_namespace.sh
// (private_namespace.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "private_namespace.h"
#include "protocol/relay_side.h"
#include "splink.h"

namespace bench {

using splink::support::require_private_namespace;

// Posts one event message (Type 3, command bytes `command`, `data_length`
// zero data bytes) as the relay service does (protocol/relay_side.h).
void post_ring_event(SharedRegion* region, int node, const unsigned char* command,
                     int command_length, int data_length);

// Words shared between a test program and its forked responder, in an
// anonymous shared mapping (not in the region).
struct ResponderControl {
  int32_t heartbeat_status;   // Status byte of replies to the heartbeat request
  int32_t inject_event_node;  // >= 0: post one ring event on this node...
  int32_t inject_after_ms;    // ...this long after the request was seen
  int32_t stop_heartbeat;     // 1: clear HeartbeatActive while answering the
                              // next heartbeat, as a deregistration would
  int32_t answers;            // exchanges answered so far
  int32_t wanted_mappings;    // file-backed mappings the responder should hold...
  int32_t made_mappings;      // ...and those it holds, made after its attach
};

// The attached segment and an optional answering child.
class ProcessRelay {
 public:
  // Creates (or takes) the segment, fills it, and, with `answer_exchanges`,
  // forks a child that answers every exchange at once and becomes the
  // service pid. Exits the program on failure.
  ProcessRelay(int nodes, bool answer_exchanges);
  ~ProcessRelay();
  ProcessRelay(const ProcessRelay&) = delete;
  ProcessRelay& operator=(const ProcessRelay&) = delete;

  SharedRegion* region() const { return region_; }
  ResponderControl& control() const { return *control_; }
  pid_t responder_pid() const { return responder_; }
  // Has the answering child hold `count` read-only mappings of one page of
  // its own executable, made after it attached the segment (so they come
  // before the segment's line in its /proc/PID/maps), and waits until it
  // does.
  void set_file_mappings(int count);

 private:
  SharedRegion* region_ = nullptr;
  ResponderControl* control_ = nullptr;
  pid_t responder_ = -1;
  int segment_id_ = -1;
};

// Attaches the segment under the library's key (creating it), or exits.
SharedRegion* attach_segment(int* segment_id);

}  // namespace bench
