// Events from the service side: ring events, reset events, periodic event
// streams, and resets of the service processors (ResetInProgress).
#pragma once

#include <chrono>
#include <optional>

#include "sim_state.h"

namespace sprelay {

inline constexpr size_t kMaxEventBytes = SPLINK_RING_SLOT_SIZE;

// Writes the message into the node's ring slot at EventWriteIndex, advances
// EventWriteIndex, then raises EventReady for every handle waiting on the
// node, in that order: a waiter that sees EventReady finds the slot complete.
void post_event(SimState& sim, int node, std::span<const uint8_t> message);
// Announces a reset event: ResetEventNode first, then the nonzero code.
void post_reset_event(SimState& sim, int node, int32_t code);

// Posts the message on the node every `period`, until stopped or replaced.
void start_stream(SimState& sim, int node, std::chrono::milliseconds period,
                  sptools::Bytes message);
void stop_stream(SimState& sim, int node);

// ResetInProgress 1 for `duration`, then 0 again.
void declare_reset(SimState& sim, std::chrono::milliseconds duration);
// ResetInProgress 0 now, cancelling any scheduled clear.
void end_reset(SimState& sim);
// Clears a reset the library declared `delay` after noticing it; none: never.
void set_reset_autoclear(SimState& sim, std::optional<std::chrono::milliseconds> delay);

}  // namespace sprelay
