// The gate of every ratio target: paired rounds. Each round measures the
// candidate and its reference back to back, in an order that alternates from
// round to round, and gives one ratio; the gate takes the median of those
// ratios. A burst of load from other programs lands on one or two rounds,
// lifting both members of a pair or only one; the median drops the rounds it
// distorted, where a ratio of two separate medians takes up each member's
// drift separately.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stats.h"

namespace bench {

// Whether the candidate goes first in `round` (even rounds: yes).
inline bool candidate_first(int round) { return round % 2 == 0; }

// Whether a third, informational member of the round goes before the pair:
// in rounds 2 and 3 of every four, so that it neither always precedes nor
// always follows the pair, and the pair itself stays back to back.
inline bool extra_first(int round) { return round % 4 >= 2; }

// The per-round ratios of one candidate against its reference.
class PairedRatios {
 public:
  void add(double candidate, double reference) {
    if (reference > 0) ratios_.push_back(candidate / reference);
  }
  size_t rounds() const { return ratios_.size(); }

  // Median, quartiles and spread of the ratios (empty: all zero).
  struct Result {
    size_t rounds = 0;
    double median = 0, q1 = 0, q3 = 0, cv = 0;
  };
  Result result() const {
    Result r;
    std::vector<double> sorted = ratios_;
    Summary s = summarize(sorted);
    r.rounds = s.count;
    if (s.count == 0) return r;
    r.median = s.median;
    r.q1 = sorted[(sorted.size() - 1) / 4];
    r.q3 = sorted[(3 * (sorted.size() - 1)) / 4];
    double squares = 0;
    for (double v : sorted) squares += (v - s.mean) * (v - s.mean);
    r.cv = std::sqrt(squares / static_cast<double>(sorted.size())) / s.mean;
    return r;
  }

 private:
  std::vector<double> ratios_;
};

// The line that tells the reader how a gate was decided.
inline std::string gate_description(size_t rounds) {
  return "gate: median of " + std::to_string(rounds) +
         " per-round ratios; each round measures candidate and reference back to back, "
         "order alternating";
}

}  // namespace bench
