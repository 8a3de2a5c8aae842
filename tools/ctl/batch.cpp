/*
 * Cuts a stream of bytes into lines and turns each into a message with parse_hex, checking the
 * limits before anything is stored. parse_batch and read_batch both drive a BatchReader: feed()
 * keeps an unfinished line in line_ until a later chunk completes it, and finish() takes the last
 * line and moves the result out, which ends the reader's use. An error stays in result_, so later
 * input is ignored and finish() returns it.
 */
#include "batch.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace splinkctl {
namespace {

constexpr int kStopPollMs = 100;

std::string line_name(std::size_t number) { return "line " + std::to_string(number); }

// Waits until `fd` has input (or its end, or an error) or `stop` holds.
// Returns false on a stop.
bool wait_for_input(int fd, const std::function<bool()>& stop) {
  // A timeout or EINTR comes back here to ask again, so a signal that sets the stop is noticed
  // without waiting out the poll.
  while (!stop()) {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&watched, 1, kStopPollMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let read() report it
  }
  return false;
}

}  // namespace

bool BatchReader::fail(std::string error) {
  result_.messages.clear();
  result_.error = std::move(error);
  line_.clear();
  return false;
}

bool BatchReader::feed(std::string_view chunk) {
  if (!result_.error.empty()) return false;
  // bytes_ never exceeds the limit, so the subtraction cannot wrap, while adding the chunk size to
  // bytes_ could. The line check below works the same way with line_.
  if (chunk.size() > limits_.max_bytes - bytes_) {
    return fail("the batch is longer than " + std::to_string(limits_.max_bytes) + " bytes");
  }
  bytes_ += chunk.size();
  while (!chunk.empty()) {
    std::size_t newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline);
    if (piece.size() > limits_.max_line_bytes - line_.size()) {
      return fail(line_name(lines_ + 1) + ": longer than " +
                  std::to_string(limits_.max_line_bytes) +
                  " bytes (a line holds one message of at most 4096 bytes)");
    }
    line_.append(piece);
    if (newline == std::string_view::npos) break;
    if (!take_line()) return false;
    chunk.remove_prefix(newline + 1);
  }
  return true;
}

bool BatchReader::take_line() {
  std::size_t number = ++lines_;
  if (number > limits_.max_lines) {
    return fail("the batch has more than " + std::to_string(limits_.max_lines) + " lines");
  }
  // The cut comes after the length check in feed(), so a long comment still counts towards the
  // line limit.
  if (std::size_t hash = line_.find('#'); hash != std::string::npos) line_.resize(hash);
  sptools::HexParse hex = sptools::parse_hex(std::string_view(line_));
  line_.clear();
  if (!hex.ok()) return fail(line_name(number) + ": " + hex.error);
  // Lines without bytes were counted above, so a message after two comment lines still carries
  // number 3.
  if (!hex.bytes.empty()) {
    result_.messages.push_back({static_cast<int>(number), std::move(hex.bytes)});
  }
  return true;
}

BatchParse BatchReader::finish() {
  // Text that ends in a newline leaves line_ empty, so no extra line is counted.
  if (result_.error.empty() && !line_.empty()) take_line();
  return std::move(result_);
}

BatchParse parse_batch(std::string_view text, BatchLimits limits) {
  BatchReader reader(limits);
  reader.feed(text);
  return reader.finish();
}

BatchParse read_batch(int fd, const std::function<bool()>& stop, BatchLimits limits) {
  BatchReader reader(limits);
  std::array<char, 64 * 1024> chunk;
  while (true) {
    if (!wait_for_input(fd, stop)) {
      BatchParse stopped;
      stopped.interrupted = true;
      return stopped;
    }
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      // A descriptor in non-blocking mode may have nothing to read after all; the loop then waits
      // in poll again.
      if (errno == EINTR || errno == EAGAIN) continue;
      BatchParse failed;
      failed.error = std::string("read error: ") + std::strerror(errno);
      return failed;
    }
    if (!reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
  }
  return reader.finish();
}

}  // namespace splinkctl
