#include "beat_watch.h"

#include <splink.h>

#include "probe.h"

namespace splinkctl {
namespace {

// Well below the 20 ms an exchange takes at least (the library's first look
// at IoComplete comes right after the signal, its next 20 ms later), while
// a beat is due; a beat comes 5 s after the previous one ended, and until
// 4.5 s have passed slower looks are enough (they still see a beat's
// status turn good, and a hung exchange).
constexpr auto kBeatDueSample = std::chrono::milliseconds(2);
constexpr auto kIdleSample = std::chrono::milliseconds(100);
constexpr auto kBeatDueAfter = std::chrono::milliseconds(4500);

}  // namespace

bool BeatDetector::feed(const BeatSample& s) {
  bool ours = s.current_handle == handle_;
  bool status_turned_good =
      s.exchange_status == 0 && last_status_.has_value() && *last_status_ != 0;
  bool exchange_left_us = ours_in_progress_ && !ours && s.exchange_status == 0;
  if (!candidate_ && (exchange_left_us || status_turned_good)) candidate_ = s.when;
  ours_in_progress_ = ours;
  last_status_ = s.exchange_status;

  if (!candidate_) return false;
  if (!s.loop_running || ours) {
    // The loop ended (the beat failed), or the next exchange began before
    // the grace ran out, which the 5 s pause between beats rules out.
    if (!s.loop_running) candidate_.reset();
    return false;
  }
  if (s.when - *candidate_ < kGrace) return false;
  candidate_.reset();
  return true;
}

BeatWatcher::BeatWatcher(int handle, std::function<bool()> loop_running, OnGoodBeat on_good_beat)
    : handle_(handle),
      loop_running_(std::move(loop_running)),
      on_good_beat_(std::move(on_good_beat)) {}

BeatWatcher::~BeatWatcher() { stop(); }

void BeatWatcher::start() {
  thread_ = std::thread([this] { run(); });
}

void BeatWatcher::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

void BeatWatcher::run() {
  if (handle_ < 1 || handle_ > SPLINK_MAX_HANDLE) return;
  probe::SegmentView view;
  if (!view.attached()) return;  // no signs: the watchdog then does its work
  const SharedRegion* region = view.region();
  BeatDetector detector(handle_);
  int good = 0;
  std::optional<std::chrono::steady_clock::time_point> last_beat;
  while (!quit_) {
    auto now = std::chrono::steady_clock::now();
    BeatSample sample{now, probe::load(region->CurrentHandle),
                      probe::load(region->Records[handle_ - 1].ExchangeStatus), loop_running_()};
    if (detector.feed(sample)) {
      on_good_beat_(++good);
      last_beat = now;
    }
    bool due = !last_beat || now - *last_beat >= kBeatDueAfter;
    std::this_thread::sleep_for(due ? kBeatDueSample : kIdleSample);
  }
}

}  // namespace splinkctl
