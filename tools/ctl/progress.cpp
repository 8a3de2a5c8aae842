/*
 * Runs a timer thread beside a blocking call: run sleeps until the next line is due, emits it and
 * repeats until the destructor sets stopping_ and joins.
 */
#include "progress.h"

namespace splinkctl {

namespace {
constexpr double kFirstProgressS = 2;
constexpr double kProgressPeriodS = 10;
}  // namespace

double next_progress_at(double last_s) {
  return last_s < 0 ? kFirstProgressS : last_s + kProgressPeriodS;
}

// thread_ is the last member, so the others are ready when run starts.
ProgressReporter::ProgressReporter(Call call, Prediction prediction,
                                   std::function<void(const std::string&)> emit,
                                   std::function<std::string()> recheck)
    : call_(call),
      prediction_(std::move(prediction)),
      emit_(std::move(emit)),
      recheck_(std::move(recheck)),
      start_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

ProgressReporter::~ProgressReporter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void ProgressReporter::run() {
  std::unique_lock lock(mutex_);
  for (double due = next_progress_at(-1);; due = next_progress_at(due)) {
    auto deadline = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(due));
    // Deadlines count from start_, so lines fall due at 2, 12 and 22 s without drift.
    if (stop_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    std::string line = progress_line(call_, prediction_, due);
    std::string problem = recheck_ ? recheck_() : std::string();
    // Runs with mutex_ held, so the destructor waits for it.
    emit_(problem.empty() ? line : line + " (" + problem + ")");
  }
}

}  // namespace splinkctl
