/*
 * Turns a JSON file of canned replies into CannedReply values, or throws ResponseFileError with a
 * message that says where the problem is. load_responses reads the file and puts its path in front
 * of errors; parse_responses checks the outer object and builds the entries in file order. The
 * first problem found ends the work, so a caller gets the full list or none of it.
 */
#include "responses.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "splink.h"

namespace sprelay {

namespace {

using nlohmann::json;

// unknown_key also spells these names out in its message, and canned_entry reads each one; a new
// key has to be added in all three places.
constexpr const char* kEntryKeys[] = {"command", "reply", "status", "node"};

[[noreturn]] void refuse(const std::string& text) { throw ResponseFileError(text); }

std::string entry_name(size_t index) { return "entry " + std::to_string(index + 1); }

// Letters two words differ by, to suggest the key that was meant.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: row[j] still holds the previous letter's value until
  // it is overwritten, and diagonal saves the one before it. "comand" against "command" gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string unknown_key(const std::string& key) {
  std::string text = "unknown key \"" + key + "\"";
  for (const char* known : kEntryKeys) {
    if (edit_distance(key, known) <= 2) return text + " (did you mean \"" + known + "\"?)";
  }
  return text + " (the keys are command, reply, status and node)";
}

// Duplicate keys, which the parser would otherwise resolve silently (the
// last one wins): found while parsing, per object, with the entry they are in.
class DuplicateKeyWatch {
 public:
  // Called by the parser at each step. containers_ and keys_ grow and shrink together, so
  // keys_.back() belongs to the innermost open container; arrays push an unused set to keep the
  // two in step.
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // Tested before the push: an object opening directly inside a list of the outermost object
        // is a new entry.
        if (containers_ == std::vector<char>{'o', 'a'}) ++entries_;
        containers_.push_back('o');
        keys_.emplace_back();
        break;
      case json::parse_event_t::array_start:
        containers_.push_back('a');
        keys_.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        containers_.pop_back();
        keys_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys_.back().insert(parsed.get<std::string>()).second && problem_.empty()) {
          // Inside an entry the stack is at least object, list, object, so its size is 3 or more;
          // a key of the outermost object sees size 1 and gets no entry name.
          std::string where = containers_.size() > 2 ? entry_name(entries_ - 1) + ": " : "";
          problem_ = where + "key \"" + parsed.get<std::string>() + "\" given twice";
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser drop the value.
    return true;
  }
  const std::string& problem() const { return problem_; }

 private:
  std::vector<char> containers_;  // 'o' object, 'a' array, outermost first
  std::vector<std::set<std::string>> keys_;
  size_t entries_ = 0;
  std::string problem_;
};

json parse_document(std::string_view text) {
  DuplicateKeyWatch watch;
  json document;
  try {
    // The parser takes its callback by value. Without std::ref a copy would record the duplicates
    // and watch would stay empty.
    document = json::parse(text, std::ref(watch));
  } catch (const json::parse_error& error) {
    refuse("not valid JSON (at byte " + std::to_string(error.byte) + ")");
  }
  if (!watch.problem().empty()) refuse(watch.problem());
  return document;
}

// A whole number in [min, max]; 1.5, 1e10 and "3" are refused.
long long integer_field(const json& entry, const char* key, long long min, long long max,
                        const std::string& where) {
  const json& value = entry.at(key);
  std::string range = std::to_string(min) + " to " + std::to_string(max);
  std::string bad = where + ": \"" + key + "\" must be a whole number from " + range + ", not ";
  if (!value.is_number_integer()) refuse(bad + value.dump());
  // Compared as unsigned, because a number too large for long long could turn negative if
  // converted first.
  if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() > static_cast<unsigned long long>(max)) {
      refuse(bad + value.dump());
    }
    return static_cast<long long>(value.get<unsigned long long>());
  }
  long long number = value.get<long long>();
  if (number < min || number > max) refuse(bad + value.dump());
  return number;
}

sptools::Bytes hex_field(const json& entry, const char* key, const std::string& where) {
  if (!entry.contains(key)) refuse(where + ": \"" + key + "\" is missing");
  const json& value = entry.at(key);
  std::string bad = where + ": \"" + key + "\" must be a string of hex bytes (\"01 02\")";
  if (!value.is_string()) refuse(bad + ", not " + value.dump());
  sptools::HexParse parsed = sptools::parse_hex(value.get<std::string>());
  if (!parsed.ok()) refuse(bad + ", not " + value.dump() + ": " + parsed.error);
  return parsed.bytes;
}

CannedReply canned_entry(const json& entry, size_t index) {
  std::string where = entry_name(index);
  if (!entry.is_object()) refuse(where + ": must be an object {\"command\": ..., \"reply\": ...}");
  // Unknown keys are checked before the required ones, so a misspelt "comand" gets a suggestion
  // instead of a report that "command" is missing.
  for (const auto& [key, unused] : entry.items()) {
    if (std::ranges::find(kEntryKeys, key) == std::end(kEntryKeys)) {
      refuse(where + ": " + unknown_key(key));
    }
  }
  CannedReply canned;
  canned.command = hex_field(entry, "command", where);
  canned.reply = hex_field(entry, "reply", where);
  if (canned.reply.empty() || canned.reply.size() > SPLINK_MAX_REPLY_LENGTH) {
    refuse(where + ": \"reply\" must hold 1 to " + std::to_string(SPLINK_MAX_REPLY_LENGTH) +
           " bytes, not " + std::to_string(canned.reply.size()));
  }
  // Both remaining keys are optional; without them CannedReply keeps its own defaults.
  if (entry.contains("status")) {
    canned.status = static_cast<int32_t>(
        integer_field(entry, "status", kMinCannedStatus, kMaxCannedStatus, where));
  }
  if (entry.contains("node")) {
    canned.node = static_cast<int>(integer_field(entry, "node", 0, SPLINK_NODE_COUNT - 1, where));
  }
  return canned;
}

}  // namespace

std::vector<CannedReply> parse_responses(std::string_view text) {
  json document = parse_document(text);
  if (!document.is_object() || !document.contains("replies")) {
    refuse("the file must hold one object, {\"replies\": [...]}");
  }
  for (const auto& [key, unused] : document.items()) {
    if (key != "replies") refuse("unknown key \"" + key + "\" (the only key is replies)");
  }
  const json& entries = document.at("replies");
  if (!entries.is_array()) refuse("\"replies\" must be a list [...] of entries");
  if (entries.empty()) refuse("\"replies\" holds no entries");
  std::vector<CannedReply> replies;
  for (size_t index = 0; index < entries.size(); ++index) {
    replies.push_back(canned_entry(entries[index], index));
  }
  return replies;
}

std::vector<CannedReply> load_responses(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  // Streaming an empty file inserts no characters and sets the fail bit, so it is reported as
  // unreadable too.
  if (!file || !(text << file.rdbuf())) throw ResponseFileError(path + ": cannot be read");
  try {
    return parse_responses(text.str());
  } catch (const ResponseFileError& error) {
    throw ResponseFileError(path + ": " + error.what());
  }
}

}  // namespace sprelay
