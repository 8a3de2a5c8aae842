/*
 * Turns command-line text into a number of seconds, accepting it only when the whole text is one
 * finite number within the caller's limits.
 */
#include "seconds.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace splinkctl {
namespace {

std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

SecondsParse parse_seconds(const std::string& text, double min, double max) {
  std::string range = "a number of seconds from " + number_text(min) + " to " + number_text(max);
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success.
  errno = 0;
  double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // strtod skips leading spaces and stops at the first character it cannot use, so " 5" and "5s"
  // are both refused here.
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(text[0])) {
    return {std::nullopt, "'" + text + "' is not a number; expected " + range};
  }
  if (!std::isfinite(value) || errno == ERANGE) {
    return {std::nullopt, "'" + text + "' is not a finite number; expected " + range};
  }
  if (value < min || value > max) {
    return {std::nullopt, "'" + text + "' is out of range; expected " + range};
  }
  return {value, {}};
}

}  // namespace splinkctl
