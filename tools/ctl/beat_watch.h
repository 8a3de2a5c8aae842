// Seeing each good heartbeat from outside the library. RegisterForReverseHB
// runs its loop inside one blocking call and reports nothing per beat, yet a
// service manager's watchdog wants a sign after each good one, and none from
// a loop that hangs in an exchange. The segment shows both:
//   - while an exchange of the handle runs, CurrentHandle holds the handle;
//     the library sets it to -1 only after an answer with status 0;
//   - the relay service writes each answer's status into the handle's
//     ExchangeStatus, which the open sets to -1.
// A beat is good when CurrentHandle leaves our handle with ExchangeStatus 0
// (or ExchangeStatus turns to 0 between two looks), and the loop is still
// running a moment later: after a failed beat the loop returns at once. A
// hung exchange keeps CurrentHandle on our handle, so no sign comes.
#ifndef SPLINKCTL_BEAT_WATCH_H
#define SPLINKCTL_BEAT_WATCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace splinkctl {

struct BeatSample {
  std::chrono::steady_clock::time_point when;
  std::int32_t current_handle = -1;
  std::int32_t exchange_status = -1;  // the handle's ExchangeStatus
  bool loop_running = false;
};

// The decisions, on one look at a time.
class BeatDetector {
 public:
  // How long the loop must outlive an exchange for the beat to count.
  static constexpr auto kGrace = std::chrono::milliseconds(50);

  explicit BeatDetector(int handle) : handle_(handle) {}
  // Feeds one look; true when it confirms a good beat.
  bool feed(const BeatSample& sample);

 private:
  const int handle_;
  bool ours_in_progress_ = false;  // CurrentHandle was our handle at the last look
  std::optional<std::int32_t> last_status_;
  std::optional<std::chrono::steady_clock::time_point> candidate_;  // exchange ended well
};

// Samples the segment every few milliseconds on a thread of its own and calls
// `on_good_beat` with the count of good beats so far.
class BeatWatcher {
 public:
  using OnGoodBeat = std::function<void(int count)>;
  BeatWatcher(int handle, std::function<bool()> loop_running, OnGoodBeat on_good_beat);
  ~BeatWatcher();  // stops the thread
  BeatWatcher(const BeatWatcher&) = delete;
  BeatWatcher& operator=(const BeatWatcher&) = delete;

  void start();
  void stop();

 private:
  void run();

  const int handle_;
  std::function<bool()> loop_running_;
  OnGoodBeat on_good_beat_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace splinkctl

#endif
