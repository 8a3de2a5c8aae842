#include "beat_watch.h"

#include <splink.h>

#include "inspect.h"

namespace splinkctl {
namespace {

// Well below the 20 ms an exchange takes at least (the library's first look
// at IoComplete comes right after the signal, its next 20 ms later).
constexpr auto kSamplePeriod = std::chrono::milliseconds(5);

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
  inspect::SegmentView view;
  if (!view.attached()) return;  // no signs: the watchdog then does its work
  const SharedRegion* region = view.region();
  BeatDetector detector(handle_);
  int good = 0;
  while (!quit_) {
    BeatSample sample{std::chrono::steady_clock::now(), inspect::load(region->CurrentHandle),
                      inspect::load(region->Records[handle_ - 1].ExchangeStatus), loop_running_()};
    if (detector.feed(sample)) on_good_beat_(++good);
    std::this_thread::sleep_for(kSamplePeriod);
  }
}

}  // namespace splinkctl
