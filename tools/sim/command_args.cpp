/*
 * Splits a control command into name, words and options once, then converts values only when a
 * command asks for them. A command is expected to call expect first, since the constructor accepts
 * option names it does not know. Every rejection is a CommandError whose text is meant for the
 * sender.
 */
#include "command_args.h"

#include <charconv>
#include <sstream>

#include "faults.h"
#include "splink.h"

namespace sprelay {

CommandArgs::CommandArgs(std::string_view line) {
  std::istringstream stream{std::string(line)};
  std::vector<std::string> tokens;
  for (std::string token; stream >> token;) tokens.push_back(token);
  if (tokens.empty()) throw CommandError("empty command");
  name_ = tokens[0];
  for (size_t i = 1; i < tokens.size(); ++i) {
    // There is no quoting, so a value is exactly one token: "canned --reply 0a 0b" gives reply
    // "0a" and the plain word "0b". The token after an option is its value even if it starts with
    // "--".
    if (tokens[i].rfind("--", 0) != 0) {
      words_.push_back(tokens[i]);
      continue;
    }
    if (i + 1 == tokens.size()) throw CommandError(tokens[i] + " needs a value");
    std::string option = tokens[i].substr(2);
    if (!options_.emplace(option, tokens[i + 1]).second) {
      throw CommandError(tokens[i] + " given twice");
    }
    ++i;
  }
}

void CommandArgs::expect(std::initializer_list<const char*> allowed, size_t max_words) const {
  for (const auto& [option, unused] : options_) {
    bool known = false;
    for (const char* name : allowed) known = known || option == name;
    if (!known) throw CommandError(name_ + ": unknown option --" + option);
  }
  // The message quotes the last word, which need not be the first one over the limit.
  if (words_.size() > max_words)
    throw CommandError(name_ + ": unexpected \"" + words_.back() + "\"");
}

const std::string& CommandArgs::value(const std::string& option) const {
  auto found = options_.find(option);
  if (found == options_.end()) throw CommandError(name_ + ": --" + option + " is required");
  return found->second;
}

long long CommandArgs::integer(const std::string& option, long long min, long long max) const {
  const std::string& text = value(option);
  long long number = 0;
  // from_chars takes a minus sign but no plus sign or leading blank. Comparing end with the end of
  // the text refuses leftovers such as "5ms", and a number too large for long long is also
  // reported as not a number.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw CommandError("--" + option + ": \"" + text + "\" is not a number");
  }
  if (number < min || number > max) {
    throw CommandError("--" + option + ": " + text + " is outside " + std::to_string(min) + ".." +
                       std::to_string(max));
  }
  return number;
}

long long CommandArgs::integer_or(const std::string& option, long long min, long long max,
                                  long long fallback) const {
  // The fallback is returned without a range check, so it may lie outside min..max.
  return has(option) ? integer(option, min, max) : fallback;
}

int CommandArgs::node() const {
  return static_cast<int>(integer_or("node", 0, SPLINK_NODE_COUNT - 1, 0));
}

int CommandArgs::count(int fallback) const {
  if (!has("count")) return fallback;
  // "all" must be caught before integer, which would refuse it. The limits on a typed number apply
  // neither to it nor to the fallback.
  if (value("count") == "all") return kEveryRequest;
  return static_cast<int>(integer("count", 1, 1000000));
}

sptools::Bytes CommandArgs::hex_words() const {
  sptools::HexParse parsed = sptools::parse_hex(std::span<const std::string>(words_));
  if (!parsed.ok()) throw CommandError(name_ + ": message is not hex: " + parsed.error);
  return parsed.bytes;
}

sptools::Bytes CommandArgs::hex_option(const std::string& option) const {
  sptools::HexParse parsed = sptools::parse_hex(value(option));
  if (!parsed.ok()) throw CommandError("--" + option + ": not hex: " + parsed.error);
  return parsed.bytes;
}

}  // namespace sprelay
