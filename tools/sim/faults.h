// Faults that can be armed on a node, each for the next few requests or for
// every request until it is switched off.
#pragma once

#include <cstdint>
#include <optional>

namespace sprelay {

inline constexpr int kEveryRequest = -1;

// A value that applies to a countdown of requests: 0 requests left is off,
// kEveryRequest never runs out.
template <typename T>
struct Armed {
  T value{};
  int remaining = 0;

  void arm(T new_value, int count) {
    value = new_value;
    remaining = count;
  }
  void disarm() { remaining = 0; }
  bool armed() const { return remaining != 0; }
  // The value for the request at hand, counting it; none when off.
  std::optional<T> take() {
    if (remaining == 0) return std::nullopt;
    if (remaining > 0) --remaining;
    return value;
  }
};

struct NodeFaults {
  Armed<bool> silent;           // never answer: no reply, no IoComplete
  Armed<int32_t> fail;          // exchange status instead of the SP's answer
  Armed<int> delay_ms;          // answer this long after the request
  Armed<int> late_ms;           // the same, meant to land after the caller gave up
  Armed<int32_t> length;        // FrameLength written instead of the reply's length
  Armed<uint8_t> reply_status;  // Status byte forced into the reply header
  Armed<int> twice_gap_ms;      // answer a second time this long after the first

  void clear() { *this = NodeFaults{}; }
};

}  // namespace sprelay
