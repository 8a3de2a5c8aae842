// Durations given on the command line (--timeout, --duration, --wait-limit):
// a finite decimal number of seconds in a range. "nan" and "inf" pass a
// plain range check (every comparison with NaN is false) and would make a
// run last for ever, so they are refused by name.
#ifndef SPLINKCTL_SECONDS_H
#define SPLINKCTL_SECONDS_H

#include <optional>
#include <string>

namespace splinkctl {

struct SecondsParse {
  std::optional<double> seconds;
  std::string error;  // empty on success
};

// "1.5" -> 1.5 when min <= value <= max; otherwise an error in plain words.
SecondsParse parse_seconds(const std::string& text, double min, double max);

}  // namespace splinkctl

#endif
