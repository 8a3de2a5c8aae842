// What the user gives splinkctl, checked before anything is done with it:
// the numbers of the options, `send`'s requests and its batch files.
//
// Numbers (--timeout, --duration, --wait-limit, --min-age; --node,
// --buffer-kb, --count) are plain decimal text and nothing else, by the
// same rules for every option: a space before or after the number is
// refused everywhere (a script that quotes a stray space gets an error, not
// a guess). "nan" and "inf" are refused by name: they pass a plain range
// check (every comparison with NaN is false) and would make a run last for
// ever.
#ifndef SPLINKCTL_INPUT_H
#define SPLINKCTL_INPUT_H

#include <splink.h>

#include <CLI/CLI.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace splinkctl {

// 0.001, 1e+09: a number as the options' texts show it.
std::string number_text(double value);

// The longest duration the options take: about 30 years.
inline constexpr double kMaxSeconds = 1e9;

struct NumberParse {
  std::optional<double> value;
  std::string error;  // empty on success
};

// "1.5" -> 1.5 when min <= value <= max; otherwise an error in plain words.
NumberParse parse_seconds(const std::string& text, double min, double max = kMaxSeconds);
// "12" -> 12 when min <= value <= max; decimal digits only.
NumberParse parse_integer(const std::string& text, long min, long max);

// The CLI11 checks over the two readings. integer_in rewrites the text into
// the form CLI11 converts as decimal ("010" becomes "10"; CLI11 alone reads
// it as octal 8), so it must be added with transform(), not check(), which
// hands a validator a copy.
CLI::Validator seconds_from(double min);
CLI::Validator integer_in(long min, long max);

// The longest request the exchange sends: its frame is the message and a
// check byte, at most SPLINK_MAX_FRAME_LENGTH.
inline constexpr std::size_t kMaxRequestLength = SPLINK_MAX_FRAME_LENGTH - 1;

struct RequestVerdict {
  std::string error;    // refuse to send (exit 1)
  std::string warning;  // send, but say what the exchange will do instead
};

// A message typed as bytes needs its 6-byte header. With `as_is` false, a
// header whose CommandLength and DataLength disagree with the bytes given
// is refused (the exchange would cut the extra bytes or send 00 for the
// missing ones); with `as_is` true it is only warned about, as are lengths
// beyond the 4095 the exchange accepts.
RequestVerdict check_typed_request(std::span<const std::uint8_t> bytes, bool as_is);

struct BuiltRequest {
  sptools::Bytes bytes;
  std::string error;  // empty on success
};

// --type (one byte in hex: 21 or 0x21), --command and --data in hex; the
// header's lengths are filled in, Status and reserved are 0. Refuses a
// command of more than 255 bytes and a message longer than the exchange
// accepts.
BuiltRequest build_request(const std::string& type, const std::string& command,
                           const std::string& data);

// Batch files for `send --batch`: one message per line in the command-line
// hex notation; blank lines and '#' comments (whole or trailing) are
// skipped. A batch is bounded, so that a wrong file (/dev/zero, a log) is
// refused in moments instead of filling the memory. A request is at most a
// 4096-byte frame; written the widest way the notation reads one byte
// ("0x1f, "), that is 24576 characters: a line of 32 KiB leaves room for
// indentation and a comment. 100,000 lines are far more exchanges than a
// batch is run for (they take minutes at least).
struct BatchLimits {
  std::size_t max_line_bytes = 32 * 1024;  // without the newline
  std::size_t max_lines = 100'000;         // comments and blank lines too
  std::size_t max_bytes = 16 * 1024 * 1024;
};

struct BatchMessage {
  int line = 0;  // 1-based line number in the file; 0 outside a batch
  sptools::Bytes bytes;
};

struct BatchParse {
  std::vector<BatchMessage> messages;
  std::string error;         // empty on success; names the line otherwise
  bool interrupted = false;  // the read was stopped (read_batch); no messages then
  bool ok() const { return error.empty() && !interrupted; }
};

BatchParse parse_batch(std::string_view text, BatchLimits limits = {});

// Reads `fd` to its end, checking each line as it completes, so that a bad
// line is reported before anything is sent; the first error ends the batch,
// with no messages. Waits for input in poll(2) and asks `stop` at least
// every 100 ms, so that a FIFO or a terminal that never ends can still be
// interrupted; a stop ends the read with `interrupted` set. Does not change
// the file status flags of `fd` (standard input is shared with the shell).
BatchParse read_batch(int fd, const std::function<bool()>& stop, BatchLimits limits = {});

}  // namespace splinkctl

#endif
