// Progress lines on standard error while a library call waits longer than a
// couple of seconds: what it waits for, how long so far, the most it can
// take. The library's calls cannot be interrupted, so this is the only sign
// of life a user gets during a wait of up to several minutes.
#ifndef SPLINKCTL_PROGRESS_H
#define SPLINKCTL_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "wait_model.h"

namespace splinkctl {

// Seconds after the start of a call at which the next progress line is due,
// given the last one was at `last_s` (negative: none yet): the first after
// 2 s, then every 10 s.
double next_progress_at(double last_s);

// Prints progress_line() through `emit` from its own thread while it lives,
// each followed by what `recheck` finds wrong at that moment, if anything.
class ProgressReporter {
 public:
  ProgressReporter(Call call, Prediction prediction, std::function<void(const std::string&)> emit,
                   std::function<std::string()> recheck = {});
  ~ProgressReporter();  // stops the thread
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  void run();

  Call call_;
  Prediction prediction_;
  std::function<void(const std::string&)> emit_;
  std::function<std::string()> recheck_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace splinkctl

#endif
