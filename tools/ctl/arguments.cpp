/*
 * Reads option text in two steps: a character-by-character check of its form, then strtod or
 * strtoll on text that passed, so the looser rules of those functions never come into play. A
 * refusal is a NumberParse without a value, its message quoting the text and giving the accepted
 * range. The validators pass that message to CLI11, which takes an empty string as acceptance.
 */
#include "arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace splinkctl {
namespace {

// The stream's default format keeps the bounds short: 0.5 prints as 0.5 and 1e9 as 1e+09, where
// std::to_string would pad to six decimals.
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one decimal point, then an optional exponent: what
// strtod reads as a decimal number, without its spaces, signs, hex, inf, nan.
bool plain_decimal(const std::string& text) {
  std::size_t i = 0, digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
  }
  // Digits on both sides of the point count, so "5." and ".5" pass while "." and "e5" fail.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    if (++i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // strtod would read "1e" as 1 and leave the rest, so an exponent needs a digit.
    if (i == start) return false;
  }
  return i == text.size();
}

bool plain_integer(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

NumberParse refuse(const std::string& text, const char* why, const std::string& expected) {
  return {std::nullopt, "'" + text + "' " + why + "; expected " + expected};
}

CLI::Validator validator(std::function<std::string(std::string&)> check, const char* name) {
  // The option descriptions state the ranges in words; an empty validator
  // description keeps CLI11 from repeating them.
  return CLI::Validator(std::move(check), "", name);
}

}  // namespace

NumberParse parse_seconds(const std::string& text, double min, double max) {
  std::string expected = "a number of seconds from " + number_text(min) + " to " + number_text(max);
  if (text == "nan" || text == "NaN" || text.find("inf") != std::string::npos) {
    return refuse(text, "is not a finite number", expected);
  }
  if (!plain_decimal(text)) return refuse(text, "is not a number", expected);
  // strtod leaves errno alone on success, so a stale ERANGE would refuse a good number. "1e999"
  // has a valid form and is caught only after conversion.
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value) || errno == ERANGE) {
    return refuse(text, "is not a finite number", expected);
  }
  if (value < min || value > max) return refuse(text, "is out of range", expected);
  return {value, {}};
}

NumberParse parse_integer(const std::string& text, long min, long max) {
  std::string expected =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (!plain_integer(text)) return refuse(text, "is not a whole number", expected);
  // Past 18 digits the value is out of every range the options take.
  double value =
      text.size() > 18 ? HUGE_VAL : static_cast<double>(std::strtoll(text.c_str(), nullptr, 10));
  // Overlong text arrives here as infinity, above any long, so it gets the range message and
  // strtoll never overflows.
  if (value < static_cast<double>(min) || value > static_cast<double>(max)) {
    return refuse(text, "is out of range", expected);
  }
  return {value, {}};
}

CLI::Validator seconds_from(double min) {
  return validator([min](std::string& text) { return parse_seconds(text, min).error; }, "seconds");
}

CLI::Validator integer_in(long min, long max) {
  return validator(
      [min, max](std::string& text) {
        NumberParse parse = parse_integer(text, min, max);
        // Rewritten only on success; a refused text stays as typed.
        if (parse.value) text = std::to_string(static_cast<long>(*parse.value));
        return parse.error;
      },
      "integer");
}

}  // namespace splinkctl
