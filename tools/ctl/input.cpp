#include "input.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <splink.hpp>
#include <sstream>

#include "protocol/message.h"

namespace splinkctl {
namespace {

using splink::protocol::kMaxCommandLength;
using std::to_string;

constexpr int kStopPollMs = 100;

// What strtod reads whole as a decimal number (digits with at most one
// point, then an optional exponent), without its spaces, signs, hex, inf
// and nan: no other characters, and no sign in front.
bool plain_decimal(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The set lets e, + and - through for exponents, so "1e-3" passes; the tests on the first
  // character keep out "-1", and "1e" fails because strtod stops before the e.
  return !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos &&
         text[0] != '+' && text[0] != '-' && *end == '\0';
}

NumberParse refuse(const std::string& text, const char* why, const std::string& expected) {
  return {std::nullopt, "'" + text + "' " + why + "; expected " + expected};
}

// An empty string from `check` accepts the text; anything else is CLI11's error message.
CLI::Validator validator(std::function<std::string(std::string&)> check, const char* name) {
  // The option descriptions state the ranges in words; an empty validator
  // description keeps CLI11 from repeating them.
  return CLI::Validator(std::move(check), "", name);
}

// Takes a batch in pieces of any size, as they are read.
class BatchReader {
 public:
  explicit BatchReader(BatchLimits limits) : limits_(limits) {}

  // False once the batch has failed; further input is ignored.
  bool feed(std::string_view chunk) {
    if (!result_.error.empty()) return false;
    // bytes_ grows only after this test, so it never passes max_bytes and the unsigned subtraction
    // cannot wrap.
    if (chunk.size() > limits_.max_bytes - bytes_) {
      return fail("the batch is longer than " + to_string(limits_.max_bytes) + " bytes");
    }
    bytes_ += chunk.size();
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      // The unfinished line counts too, so an overlong line is refused once its pieces add up to
      // too much, before its newline is seen.
      if (piece.size() > limits_.max_line_bytes - line_.size()) {
        return fail("line " + to_string(lines_ + 1) + ": longer than " +
                    to_string(limits_.max_line_bytes) +
                    " bytes (a line holds one message of at most 4096 bytes)");
      }
      line_.append(piece);
      // Without a newline the piece waits in line_ for the next chunk: "21 0" and then "0\n" are
      // read as the one line "21 00".
      if (newline == std::string_view::npos) break;
      if (!take_line()) return false;
      chunk.remove_prefix(newline + 1);
    }
    return true;
  }

  // The last line may lack its newline.
  BatchParse finish() {
    if (result_.error.empty() && !line_.empty()) take_line();
    return std::move(result_);
  }

 private:
  bool take_line() {
    // Counted before blank lines and comments are dropped, so the number matches the line in the
    // user's file.
    std::size_t number = ++lines_;
    if (number > limits_.max_lines) {
      return fail("the batch has more than " + to_string(limits_.max_lines) + " lines");
    }
    if (std::size_t hash = line_.find('#'); hash != std::string::npos) line_.resize(hash);
    sptools::HexParse hex = sptools::parse_hex(std::string_view(line_));
    line_.clear();
    if (!hex.ok()) return fail("line " + to_string(number) + ": " + hex.error);
    if (!hex.bytes.empty()) {
      result_.messages.push_back({static_cast<int>(number), std::move(hex.bytes)});
    }
    return true;
  }

  bool fail(std::string error) {
    result_.messages.clear();
    result_.error = std::move(error);
    line_.clear();
    return false;
  }

  BatchLimits limits_;
  BatchParse result_;
  std::string line_;  // the line being read, without its newline
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
};

}  // namespace

std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

NumberParse parse_seconds(const std::string& text, double min, double max) {
  std::string expected = "a number of seconds from " + number_text(min) + " to " + number_text(max);
  if (text == "nan" || text == "NaN" || text.find("inf") != std::string::npos) {
    return refuse(text, "is not a finite number", expected);
  }
  // A negative number is a number, out of every range the options take.
  bool negative = text.size() > 1 && text[0] == '-' && plain_decimal(text.substr(1));
  if (!negative && !plain_decimal(text)) return refuse(text, "is not a number", expected);
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value) || errno == ERANGE) {
    return refuse(text, "is not a finite number", expected);
  }
  if (value < min || value > max) return refuse(text, "is out of range", expected);
  return {value, {}};
}

NumberParse parse_integer(const std::string& text, long min, long max) {
  std::string expected = "a whole number from " + to_string(min) + " to " + to_string(max);
  std::string digits = text.size() > 1 && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(text, "is not a whole number", expected);
  }
  // Past 18 digits the value is out of every range the options take.
  double magnitude = digits.size() > 18
                         ? HUGE_VAL
                         : static_cast<double>(std::strtoll(digits.c_str(), nullptr, 10));
  double value = digits.size() < text.size() ? -magnitude : magnitude;
  if (value < static_cast<double>(min) || value > static_cast<double>(max)) {
    return refuse(text, "is out of range", expected);
  }
  return {value, {}};
}

CLI::Validator seconds_from(double min) {
  return validator([min](std::string& text) { return parse_seconds(text, min).error; }, "seconds");
}

CLI::Validator integer_in(long min, long max) {
  return validator(
      [min, max](std::string& text) {
        NumberParse parse = parse_integer(text, min, max);
        if (parse.value) text = to_string(static_cast<long>(*parse.value));
        return parse.error;
      },
      "integer");
}

RequestVerdict check_typed_request(std::span<const std::uint8_t> bytes, bool as_is) {
  std::optional<std::size_t> declared = splink::protocol::declared_length_of(bytes);
  if (!declared) {
    return {
        "a message needs the 6 header bytes (Type, CommandLength, DataLength low, "
        "DataLength high, Status, reserved), got " +
            to_string(bytes.size()),
        {}};
  }
  std::string says = to_string(*declared), given = to_string(bytes.size());
  bool missing = *declared > bytes.size();
  if (!as_is && *declared != bytes.size()) {
    return {"the header says 6 + CommandLength " + to_string(bytes[1]) + " + DataLength " +
                to_string(bytes[2] | (bytes[3] << 8)) + " = " + says + " bytes, but " + given +
                " were given; correct CommandLength/DataLength, let send --type T --command HEX "
                "--data HEX fill them in, or give --as-is to send it anyway (the exchange sends " +
                says +
                (missing ? " bytes, the missing ones as 00)" : " bytes, the extra ones dropped)"),
            {}};
  }
  // Sent all the same: say what the exchange, which sends what the header
  // declares, will do instead.
  if (*declared > kMaxRequestLength) {
    return {{},
            "the header declares " + says + " bytes, more than the " +
                to_string(kMaxRequestLength) + " the exchange accepts"};
  }
  if (*declared == bytes.size()) return {};
  return {{},
          "the header declares " + says + " bytes but " + given +
              " were given; the exchange sends " + says +
              (missing ? " (missing bytes as 00)" : " (extra bytes dropped)")};
}

BuiltRequest build_request(const std::string& type, const std::string& command,
                           const std::string& data) {
  sptools::HexParse type_byte = sptools::parse_hex(type);
  if (!type_byte.ok() || type_byte.bytes.size() != 1) {
    return {{}, "--type: '" + type + "' is not one byte in hex (for example 21 or 0x21)"};
  }
  sptools::HexParse command_bytes = sptools::parse_hex(command);
  if (!command_bytes.ok()) return {{}, "--command: " + command_bytes.error};
  sptools::HexParse data_bytes = sptools::parse_hex(data);
  if (!data_bytes.ok()) return {{}, "--data: " + data_bytes.error};
  if (command_bytes.bytes.size() > kMaxCommandLength) {
    return {{},
            "--command: " + to_string(command_bytes.bytes.size()) +
                " bytes; CommandLength holds at most " + to_string(kMaxCommandLength)};
  }
  std::size_t length =
      splink::protocol::kHeaderSize + command_bytes.bytes.size() + data_bytes.bytes.size();
  if (length > kMaxRequestLength) {
    return {{},
            "the message would be " + to_string(length) + " bytes; the exchange accepts at most " +
                to_string(kMaxRequestLength)};
  }
  // Within both limits, so the header can say the lengths and make succeeds.
  splink::Message message =
      splink::Message::make(type_byte.bytes[0], command_bytes.bytes, data_bytes.bytes).value();
  return {sptools::Bytes(message.bytes().begin(), message.bytes().end()), {}};
}

BatchParse parse_batch(std::string_view text, BatchLimits limits) {
  BatchReader reader(limits);
  // The result can be ignored: finish() returns any error that feed() recorded.
  reader.feed(text);
  return reader.finish();
}

BatchParse read_batch(int fd, const std::function<bool()>& stop, BatchLimits limits) {
  BatchReader reader(limits);
  std::array<char, 64 * 1024> chunk;
  while (true) {
    // Waits until `fd` has input (or its end, or an error: read() then
    // reports it) or `stop` holds.
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = 0;
    // ready starts at 0, so `stop` is asked before the first poll and again after each timeout or
    // EINTR; a stop already requested wins over input that is waiting.
    while (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (stop()) return {{}, {}, true};
      ready = poll(&watched, 1, kStopPollMs);
    }
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got == 0) break;
    // EINTR and EAGAIN mean no data this time: got is negative, so nothing is fed and the loop
    // polls again.
    if (got < 0 && errno != EINTR && errno != EAGAIN) {
      return {{}, std::string("read error: ") + std::strerror(errno)};
    }
    // After a failed feed the rest of `fd` is left unread, and finish() returns the error.
    if (got > 0 && !reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      break;
    }
  }
  return reader.finish();
}

}  // namespace splinkctl
