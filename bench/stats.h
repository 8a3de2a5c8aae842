// Order statistics of a set of samples, for the benchmark tables.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bench {

// Monotonic nanoseconds from an unspecified start: only the difference between two calls means
// anything.
inline int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Summary {
  size_t count = 0;
  double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

// Nearest-rank percentiles; `samples` is sorted in place.
inline Summary summarize(std::vector<double>& samples) {
  Summary s;
  s.count = samples.size();
  // Empty input leaves the figures at zero; front() and back() below need at least one sample.
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  // With 5 samples, 0.5 gives ceil(2.5) = 3, so samples[2], and 0.99 gives 5, the largest. The
  // clamp keeps the rank between 1 and the sample count.
  auto rank = [&](double q) {
    size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<size_t>(index, 1)) - 1];
  };
  s.min = samples.front();
  s.median = rank(0.5);
  s.p90 = rank(0.9);
  s.p99 = rank(0.99);
  s.max = samples.back();
  double total = 0;
  for (double v : samples) total += v;
  s.mean = total / static_cast<double>(samples.size());
  return s;
}

}  // namespace bench
