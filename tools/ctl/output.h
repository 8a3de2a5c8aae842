// Where splinkctl writes: results (text or one JSON object per line) to
// standard output; errors, warnings, notes, progress lines and hex dumps to
// standard error. With --json every error and warning is a JSON object there
// too. Text that may hold the user's input or words from the segment is
// escaped (escape.h) before it reaches the terminal, and every JSON line is
// valid UTF-8 (json_line). A write that fails (a full disk, a closed pipe) is
// recorded, not ignored: the command then ends with exit status 10.
#ifndef SPLINKCTL_OUTPUT_H
#define SPLINKCTL_OUTPUT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "format.h"

namespace splinkctl {

using WallClock = std::chrono::system_clock;

// `object` as one line of JSON that cannot fail to print: every string in it
// (keys too) has its bytes that are not UTF-8 escaped as \xHH first
// (escape.h), and the dump replaces whatever might remain instead of
// throwing. Every JSON line splinkctl prints goes through here.
std::string json_line(const Json& object);

// "2024-05-01T10:00:00.123Z": RFC 3339, in UTC, with milliseconds, the one
// form of every time splinkctl prints (JSON and text alike), so that any
// RFC 3339 or ISO 8601 parser reads it.
std::string iso_time(WallClock::time_point when);

// Verbosity levels of -v.
inline constexpr int kVerboseSteps = 1;  // -v: library calls and their codes
inline constexpr int kVerboseDumps = 2;  // -vv: also hex dumps of messages

class Wakeup;

class Output {
 public:
  // A write to a closed pipe fails with EPIPE instead of raising SIGPIPE,
  // whose default action would end the process at once: perhaps while
  // another thread is inside a library call that holds the shared lock
  // file. The failed write is then reported like any other (exit 10).
  static void report_broken_pipes();

  Output(bool json, int verbosity, bool quiet = false);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The library prints some diagnostics to standard output; moving them to
  // standard error keeps standard output to splinkctl's results (and valid
  // JSON with --json).
  void keep_stdout_for_results();

  bool json() const { return json_; }
  int verbosity() const { return verbosity_; }
  bool quiet() const { return quiet_; }
  // The descriptor the results are written to (standard output as started).
  int results_fd() const { return fileno(results_); }

  // One result: `text` in text mode, `object` as one line in JSON mode, on
  // standard output. A `failure` (a call that returned an error code) goes
  // to standard error in text mode.
  void result(const std::string& text, const Json& object, bool failure = false);
  // An error, on standard error: "splinkctl: text", or with --json
  // {"kind": "error", "message": text} and the fields of `extra`.
  void error(const std::string& text, const Json& extra = Json::object());
  // What a pre-check found and progress while a call waits; left out by -q.
  void notice(const std::string& text);
  // Timestamped note on standard error when -v was given `level` times
  // ({"kind":"note",...} with --json).
  void note(int level, const std::string& text);
  // Timestamped hex dump on standard error at -vv ({"kind":"dump",...}).
  void dump(const std::string& title, std::span<const std::uint8_t> bytes);
  // Always shown, on standard error.
  void warn(const std::string& text);

  // True once a write to standard output or standard error failed, or once
  // the results go to a pipe whose reader has gone (one poll(2), so cheap
  // enough for a long-running command to ask before each wait).
  bool failed();
  // Lets a command that sleeps on `wakeup` notice a failed write at once.
  void wake_on_failure(Wakeup& wakeup) { failure_wakeup_ = &wakeup; }
  // Flushes and closes the results and flushes standard error; false when
  // anything written did not reach its stream. Nothing is printed after it
  // but the report of that failure.
  bool finish();
  // What the first failed write met, e.g. "No space left on device".
  std::string failure_reason() const;

 private:
  void diagnostic(const char* kind, const std::string& text, const Json& extra);
  // Writes `text` to the results or to standard error with the mutex held;
  // the first write that fails wakes failure_wakeup_.
  void write(bool to_results, const std::string& text);
  // Records a failure; true when it is the first.
  bool record_failure(int error);

  bool json_;
  int verbosity_;
  bool quiet_;
  std::FILE* results_;
  std::mutex mutex_;                   // workers and the main thread write concurrently
  std::atomic<int> failure_errno_{0};  // of the first failed write; 0 while none failed
  Wakeup* failure_wakeup_ = nullptr;
};

}  // namespace splinkctl

#endif
