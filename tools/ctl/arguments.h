// The one reading of the numbers given on the command line: seconds
// (--timeout, --duration, --wait-limit, --min-age) and integers (--node,
// --buffer-kb, --count). The same rules for every option: plain decimal
// text and nothing else, so a space before or after the number is refused
// everywhere (a script that quotes a stray space gets an error, not a guess).
// "nan" and "inf" are refused by name: they pass a plain range check (every
// comparison with NaN is false) and would make a run last for ever.
#ifndef SPLINKCTL_ARGUMENTS_H
#define SPLINKCTL_ARGUMENTS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace splinkctl {

// The longest duration the options take: about 30 years.
inline constexpr double kMaxSeconds = 1e9;

struct NumberParse {
  std::optional<double> value;
  std::string error;  // empty on success
};

// "1.5" -> 1.5 when min <= value <= max; otherwise an error in plain words.
NumberParse parse_seconds(const std::string& text, double min, double max = kMaxSeconds);

// "12" -> 12 when min <= value <= max; decimal digits only.
NumberParse parse_integer(const std::string& text, long min, long max);

// The CLI11 checks over the two readings. integer_in rewrites the text into
// the form CLI11 converts as decimal ("010" becomes "10"; CLI11 alone reads
// it as octal 8), so it must be added with transform(), not check(), which
// hands a validator a copy.
CLI::Validator seconds_from(double min);
CLI::Validator integer_in(long min, long max);

}  // namespace splinkctl

#endif
