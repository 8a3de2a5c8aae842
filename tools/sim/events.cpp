/*
 * Posts events and drives resets in the shared region, either at once or from scheduler callbacks.
 * A scheduled callback is not withdrawn: it carries the generation number it was made with and
 * does nothing once the counter in SimState has moved on. Streams and the reset watch repeat by
 * rescheduling themselves, so raising their counter ends the chain. The callbacks hold SimState by
 * reference, so it must outlive them.
 */
#include "events.h"

#include "log.h"
#include "protocol/relay_side.h"

namespace sprelay {

using sptools::load;
using sptools::store;

namespace {

// How often a reset declared by the library is looked for.
constexpr std::chrono::milliseconds kResetWatchPeriod(20);

// The first post comes one period after the start, and each post schedules the next, so a live
// stream has one callback waiting.
void schedule_stream_post(SimState& sim, int node, std::chrono::milliseconds period,
                          sptools::Bytes message, uint64_t generation) {
  sim.scheduler.after(period, [&sim, node, period, message, generation] {
    if (sim.nodes[node].stream_generation != generation) return;
    post_event(sim, node, message);
    schedule_stream_post(sim, node, period, message, generation);
  });
}

void schedule_reset_clear(SimState& sim, std::chrono::milliseconds delay) {
  uint64_t generation = sim.reset.clear_generation;
  sim.scheduler.after(delay, [&sim, generation] {
    if (sim.reset.clear_generation != generation) return;
    log_at(2, "reset over");
    end_reset(sim);
  });
}

// While autoclear is configured: notices ResetInProgress set by someone else
// and schedules its clear, once per reset.
void watch_for_library_reset(SimState& sim, uint64_t generation) {
  sim.scheduler.after(kResetWatchPeriod, [&sim, generation] {
    if (sim.reset.watch_generation != generation || !sim.reset.autoclear_ms) return;
    if (!sim.reset.declared && !sim.reset.autoclear_pending &&
        load(sim.region().ResetInProgress) != 0) {
      log_at(1, "reset declared by a client; clearing it in %d ms", *sim.reset.autoclear_ms);
      // The watch looks again every 20 ms; without this flag each look during the delay would
      // schedule another clear. end_reset() lowers it.
      sim.reset.autoclear_pending = true;
      schedule_reset_clear(sim, std::chrono::milliseconds(*sim.reset.autoclear_ms));
    }
    watch_for_library_reset(sim, generation);
  });
}

}  // namespace

void post_event(SimState& sim, int node, std::span<const uint8_t> message) {
  sptools::post_ring_event(sim.region(), node, message);
  ++sim.nodes[node].stats.events_posted;
  log_at(2, "event node=%d bytes=%s", node, sptools::to_hex(message).c_str());
}

void post_reset_event(SimState& sim, int node, int32_t code) {
  sptools::post_reset_event(sim.region(), node, code);
  ++sim.reset_events_posted;
  log_at(2, "reset event node=%d code=%d", node, code);
}

void start_stream(SimState& sim, int node, std::chrono::milliseconds period,
                  sptools::Bytes message) {
  uint64_t generation = ++sim.nodes[node].stream_generation;
  schedule_stream_post(sim, node, period, std::move(message), generation);
}

void stop_stream(SimState& sim, int node) { ++sim.nodes[node].stream_generation; }

void declare_reset(SimState& sim, std::chrono::milliseconds duration) {
  // Raised before the new clear is scheduled, so only that one counts. With 500 ms declared at
  // time 0 and 1000 ms at 300, the callback at 500 does nothing and the reset ends at 1300. A
  // clear pending for a client's reset is dropped likewise.
  ++sim.reset.clear_generation;
  sim.reset.declared = true;
  store(sim.region().ResetInProgress, 1);
  schedule_reset_clear(sim, duration);
}

void end_reset(SimState& sim) {
  ++sim.reset.clear_generation;
  sim.reset.declared = false;
  sim.reset.autoclear_pending = false;
  store(sim.region().ResetInProgress, 0);
}

// Only the watch is replaced: a clear already scheduled keeps its earlier delay.
void set_reset_autoclear(SimState& sim, std::optional<std::chrono::milliseconds> delay) {
  sim.reset.autoclear_ms.reset();
  if (delay) sim.reset.autoclear_ms = static_cast<int>(delay->count());
  // A new watch generation ends the watch started by an earlier setting.
  uint64_t generation = ++sim.reset.watch_generation;
  if (sim.reset.autoclear_ms) watch_for_library_reset(sim, generation);
}

}  // namespace sprelay
