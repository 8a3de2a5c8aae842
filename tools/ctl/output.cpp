#include "output.h"

#include <unistd.h>

#include <ctime>

#include "escape.h"
#include "hex.h"

namespace splinkctl {
namespace {

std::string clock_time(WallClock::time_point when) {
  std::string text = iso_time(when);
  return text.substr(11, 12);  // HH:MM:SS.mmm
}

}  // namespace

std::string iso_time(WallClock::time_point when) {
  std::time_t seconds = WallClock::to_time_t(when);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32], zone[8], text[48];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(millis.count()), zone);
  return text;
}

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

void Output::result(const std::string& text, const Json& object, bool failure) {
  std::lock_guard lock(mutex_);
  std::string line = json_ ? object.dump() : text;
  std::fprintf(json_ || !failure ? results_ : stderr, "%s\n", line.c_str());
}

void Output::diagnostic(const char* kind, const std::string& text, const Json& extra) {
  std::lock_guard lock(mutex_);
  if (json_) {
    Json object = {{"kind", kind}, {"message", text}};
    object.update(extra);
    std::fprintf(stderr, "%s\n", object.dump().c_str());
  } else {
    std::fprintf(stderr, "splinkctl: %s\n", escape_text(text).c_str());
  }
}

void Output::error(const std::string& text, const Json& extra) { diagnostic("error", text, extra); }

void Output::notice(const std::string& text) {
  if (!quiet_) diagnostic("notice", text, Json::object());
}

void Output::note(int level, const std::string& text) {
  if (verbosity_ < level) return;
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s %s\n", clock_time(WallClock::now()).c_str(), escape_text(text).c_str());
}

void Output::dump(const std::string& title, std::span<const std::uint8_t> bytes) {
  if (verbosity_ < kVerboseDumps) return;
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s %s, %zu bytes\n%s", clock_time(WallClock::now()).c_str(), title.c_str(),
               bytes.size(), hex_dump(bytes).c_str());
}

void Output::warn(const std::string& text) { diagnostic("warning", text, Json::object()); }

}  // namespace splinkctl
