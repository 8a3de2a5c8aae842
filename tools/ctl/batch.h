// Batch files for `send --batch`: one message per line in the command-line
// hex notation; blank lines and '#' comments (whole or trailing) are skipped.
// A batch is bounded (line length, line count, size), so that a wrong file
// (/dev/zero, a log) is refused in moments instead of filling the memory,
// and reading it can be interrupted even when the input never ends.
#ifndef SPLINKCTL_BATCH_H
#define SPLINKCTL_BATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace splinkctl {

// A request is at most a 4096-byte frame; written the widest way the
// notation reads one byte ("0x1f, "), that is 24576 characters: a line of
// 32 KiB leaves room for indentation and a comment.
inline constexpr std::size_t kMaxBatchLineBytes = 32 * 1024;
// Far more exchanges than a batch is run for: they take minutes at least.
inline constexpr std::size_t kMaxBatchLines = 100'000;
// Bounds what a batch holds in memory, whatever its lines are like.
inline constexpr std::size_t kMaxBatchBytes = 16 * 1024 * 1024;

struct BatchLimits {
  std::size_t max_line_bytes = kMaxBatchLineBytes;  // without the newline
  std::size_t max_lines = kMaxBatchLines;           // comments and blank lines too
  std::size_t max_bytes = kMaxBatchBytes;
};

struct BatchMessage {
  int line = 0;  // 1-based line number in the file
  sptools::Bytes bytes;
};

struct BatchParse {
  std::vector<BatchMessage> messages;
  std::string error;         // empty on success; names the line otherwise
  bool interrupted = false;  // the read was stopped (read_batch); no messages then
  bool ok() const { return error.empty() && !interrupted; }
};

// Takes a batch in pieces of any size, as they are read, and checks each
// line as it completes. The first error ends the batch: no messages then.
class BatchReader {
 public:
  explicit BatchReader(BatchLimits limits = {}) : limits_(limits) {}
  // False once the batch has failed; further input is ignored.
  bool feed(std::string_view chunk);
  // The last line may lack its newline.
  BatchParse finish();

 private:
  bool take_line();
  bool fail(std::string error);

  BatchLimits limits_;
  BatchParse result_;
  std::string line_;  // the line being read, without its newline
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
};

// The whole of `text` as a batch.
BatchParse parse_batch(std::string_view text, BatchLimits limits = {});

// Reads `fd` to its end, so that a bad line is reported before anything is
// sent. Waits for input in poll(2) and asks `stop` at least every 100 ms, so
// that a FIFO or a terminal that never ends can still be interrupted; a
// stop ends the read with `interrupted` set. Does not change the file
// status flags of `fd` (standard input is shared with the shell).
BatchParse read_batch(int fd, const std::function<bool()>& stop, BatchLimits limits = {});

}  // namespace splinkctl

#endif
