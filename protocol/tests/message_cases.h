// Reads message_cases.txt: one message a line with the verdicts the rules of
// protocol/message.h give it (the table's own comment says how it reads).
// Shared by the rules' table test and the verdict printer the Python test
// compares against.
#ifndef SPLINK_PROTOCOL_TESTS_MESSAGE_CASES_H
#define SPLINK_PROTOCOL_TESTS_MESSAGE_CASES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/message.h"

namespace message_cases {

struct Verdict {
  bool exact = false;
  std::optional<std::size_t> prefix;  // length of the message at the start
  std::optional<std::uint8_t> reset;  // reset code of that message
  bool operator==(const Verdict&) const = default;
};

struct Case {
  Verdict expected;
  std::vector<std::uint8_t> bytes;
  std::string line;  // as written, for failure messages
};

// "ab" is one byte, "ab*3" the byte three times, "-" no bytes.
inline void append_bytes(const std::string& token, std::vector<std::uint8_t>& bytes) {
  if (token == "-") return;
  std::size_t star = token.find('*');
  std::size_t count = star == std::string::npos ? 1 : std::stoul(token.substr(star + 1));
  auto byte = static_cast<std::uint8_t>(std::stoul(token.substr(0, 2), nullptr, 16));
  bytes.insert(bytes.end(), count, byte);
}

inline Case parse_case(const std::string& line) {
  std::istringstream fields(line.substr(0, line.find('#')));
  std::string exact, prefix, reset, token;
  fields >> exact >> prefix >> reset;
  if (exact != "yes" && exact != "no") throw std::runtime_error("bad case: " + line);
  Case c{{exact == "yes", std::nullopt, std::nullopt}, {}, line};
  if (prefix != "none") c.expected.prefix = std::stoul(prefix);
  if (reset != "-") c.expected.reset = static_cast<std::uint8_t>(std::stoul(reset, nullptr, 16));
  while (fields >> token) append_bytes(token, c.bytes);
  return c;
}

inline std::vector<Case> read_cases(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<Case> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    cases.push_back(parse_case(line));
  }
  return cases;
}

// What protocol/message.h makes of `bytes`.
inline Verdict protocol_verdict(const std::vector<std::uint8_t>& bytes) {
  namespace protocol = splink::protocol;
  Verdict verdict;
  verdict.exact = protocol::parse_exact(bytes).has_value();
  if (auto message = protocol::decode_prefix(bytes)) {
    verdict.prefix = message->whole.size();
    verdict.reset = protocol::reset_code(*message);
  }
  return verdict;
}

}  // namespace message_cases

#endif
