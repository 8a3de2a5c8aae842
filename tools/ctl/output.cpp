#include "output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/escape.h"
#include "common/hex.h"
#include "interrupts.h"

namespace splinkctl {
namespace {

std::string clock_time(WallClock::time_point when) {
  std::string text = iso_time(when);
  return text.substr(11, 12);  // HH:MM:SS.mmm
}

// A pipe whose reader has gone reports POLLERR to its writer, a terminal
// that hung up POLLHUP: nothing written there arrives any more.
bool cannot_be_written(std::FILE* stream) {
  pollfd watched{.fd = fileno(stream), .events = POLLOUT, .revents = 0};
  return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

// fflush and ferror of one stream; errno is left as the failing write set it.
bool flushed_cleanly(std::FILE* stream) {
  return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

// Arguments, batch lines, error messages and words from the segment may hold
// any bytes; nlohmann throws on a string that is not UTF-8.
Json valid_utf8(const Json& value) {
  if (value.is_string()) return sptools::escape_invalid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json array = Json::array();
    for (const Json& element : value) array.push_back(valid_utf8(element));
    return array;
  }
  if (value.is_object()) {
    Json object = Json::object();
    for (const auto& [key, element] : value.items()) {
      object[sptools::escape_invalid_utf8(key)] = valid_utf8(element);
    }
    return object;
  }
  return value;
}

}  // namespace

std::string json_line(const Json& object) {
  return valid_utf8(object).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string iso_time(WallClock::time_point when) {
  // Whole seconds and milliseconds rounded down, also before 1970.
  auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char date[32], text[48];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text, sizeof text, "%s.%03dZ", date,
                static_cast<int>((since_epoch - seconds).count()));
  return text;
}

void Output::report_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

Output::Output(bool json, int verbosity, bool quiet)
    : json_(json), verbosity_(verbosity), quiet_(quiet), results_(stdout) {}

Output::~Output() {
  if (results_ != stdout) std::fclose(results_);
}

void Output::keep_stdout_for_results() {
  std::fflush(stdout);
  int results_fd = dup(STDOUT_FILENO);
  if (results_fd < 0) return;  // keep sharing standard output
  std::FILE* results = fdopen(results_fd, "w");
  if (results == nullptr) {
    close(results_fd);
    return;
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(results, nullptr, _IOLBF, 0);
  results_ = results;
}

void Output::write(bool to_results, const std::string& text) {
  bool first_failure = false;
  {
    std::lock_guard lock(mutex_);
    std::FILE* stream = to_results ? results_ : stderr;
    // The results and standard output are line buffered, standard error is
    // not: every line is written now, and a failure shows at once.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::ferror(stream) != 0) {
      first_failure = record_failure(errno);
    }
  }
  if (first_failure && failure_wakeup_ != nullptr) failure_wakeup_->notify();
}

void Output::result(const std::string& text, const Json& object, bool failure) {
  write(json_ || !failure, (json_ ? json_line(object) : text) + "\n");
}

void Output::diagnostic(const char* kind, const std::string& text, const Json& extra) {
  if (!json_) {
    write(false, "splinkctl: " + sptools::escape_text(text) + "\n");
    return;
  }
  Json object = {{"kind", kind}, {"message", text}};
  object.update(extra);
  write(false, json_line(object) + "\n");
}

void Output::error(const std::string& text, const Json& extra) { diagnostic("error", text, extra); }

void Output::notice(const std::string& text) {
  if (!quiet_) diagnostic("notice", text, Json::object());
}

void Output::warn(const std::string& text) { diagnostic("warning", text, Json::object()); }

// Under --json a note and a dump are one object each, like every other
// line on standard error.
void Output::note(int level, const std::string& text) {
  if (verbosity_ < level) return;
  auto now = WallClock::now();
  std::string line =
      json_ ? json_line(
                  {{"kind", "note"}, {"time", iso_time(now)}, {"level", level}, {"message", text}})
            : clock_time(now) + " " + sptools::escape_text(text);
  write(false, line + "\n");
}

void Output::dump(const std::string& title, std::span<const std::uint8_t> bytes) {
  if (verbosity_ < kVerboseDumps) return;
  auto now = WallClock::now();
  std::string text = json_ ? json_line({{"kind", "dump"},
                                        {"time", iso_time(now)},
                                        {"title", title},
                                        {"length", bytes.size()},
                                        {"hex", sptools::to_hex(bytes, "")}}) +
                                 "\n"
                           : clock_time(now) + " " + title + ", " + std::to_string(bytes.size()) +
                                 " bytes\n" + sptools::hex_dump(bytes);
  write(false, text);
}

bool Output::record_failure(int error) {
  int expected = 0;
  return failure_errno_.compare_exchange_strong(expected, error != 0 ? error : EIO);
}

bool Output::failed() {
  if (failure_errno_ != 0) return true;
  std::lock_guard lock(mutex_);
  if (!cannot_be_written(results_)) return false;
  record_failure(EPIPE);
  return true;
}

bool Output::finish() {
  std::lock_guard lock(mutex_);
  if (results_ != stdout) {
    bool closed = flushed_cleanly(results_);
    if (!closed) record_failure(errno);
    if (std::fclose(results_) != 0 && closed) record_failure(errno);
    results_ = stdout;  // standard error by now: keep_stdout_for_results moved it
  }
  // Standard output carries the library's diagnostics (or the results, when
  // they could not be moved).
  if (!flushed_cleanly(stdout)) record_failure(errno);
  if (!flushed_cleanly(stderr)) record_failure(errno);
  return failure_errno_ == 0;
}

std::string Output::failure_reason() const { return std::strerror(failure_errno_); }

}  // namespace splinkctl
