// Words of one control command: the command name, plain words and
// "--option value" pairs, with checked accessors that throw CommandError.
#pragma once

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace sprelay {

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandArgs {
 public:
  // Throws CommandError on an option without a value or given twice.
  explicit CommandArgs(std::string_view line);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& words() const { return words_; }
  bool has(const std::string& option) const { return options_.count(option) != 0; }

  // Rejects options other than `allowed` and more plain words than `max_words`.
  void expect(std::initializer_list<const char*> allowed, size_t max_words) const;
  // True when the only plain word is `word` ("off", "on").
  bool word_is(const char* word) const { return words_.size() == 1 && words_[0] == word; }

  long long integer(const std::string& option, long long min, long long max) const;
  long long integer_or(const std::string& option, long long min, long long max,
                       long long fallback) const;
  // --node, 0 to 15; 0 when absent.
  int node() const;
  // --count: a number of requests, or "all"; `fallback` when absent.
  int count(int fallback) const;
  // The plain words read as hex bytes.
  sptools::Bytes hex_words() const;
  sptools::Bytes hex_option(const std::string& option) const;

 private:
  const std::string& value(const std::string& option) const;

  std::string name_;
  std::vector<std::string> words_;
  std::map<std::string, std::string> options_;
};

}  // namespace sprelay
