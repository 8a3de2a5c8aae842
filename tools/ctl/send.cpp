// `send`: one message from the command line or a batch of them, each sent
// with Node::send (SystemDataIO) on one handle; every reply is printed
// decoded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <splink.hpp>

#include "commands.h"
#include "common/hex.h"
#include "diagnosis.h"
#include "input.h"
#include "node_report.h"
#include "protocol/message.h"

namespace splinkctl {
namespace {

namespace protocol = splink::protocol;

// The batch file or standard input, read to its end unless an interrupt
// comes first. O_NONBLOCK keeps the open of a FIFO without a writer from
// blocking, where no interrupt could end it; the read then waits in poll(2).
BatchParse load_batch(Context& ctx, const std::string& path) {
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read batch file '" + path + "': " + std::strerror(errno)};
  BatchParse batch = read_batch(fd, [&ctx] { return ctx.interrupts.requested(); });
  if (fd != STDIN_FILENO) close(fd);
  if (batch.ok() && batch.messages.empty()) batch.error = "the batch holds no message";
  return batch;
}

// The messages to send: the batch's, or the one built from --type, or the
// one typed as bytes (line 0: not from a batch).
BatchParse load_messages(Context& ctx, const SendOptions& options) {
  if (!options.batch.empty()) return load_batch(ctx, options.batch);
  if (!options.type.empty()) {
    BuiltRequest built = build_request(options.type, options.command, options.data);
    return {{{0, std::move(built.bytes)}}, built.error};
  }
  sptools::HexParse hex = sptools::parse_hex(std::span<const std::string>(options.hex));
  return {{{0, std::move(hex.bytes)}}, hex.error};
}

// "[2] line 5: " before what concerns a batch's message.
std::string where(const BatchMessage& message, std::size_t index) {
  if (message.line == 0) return "";
  return "[" + std::to_string(index + 1) + "] line " + std::to_string(message.line) + ": ";
}

// Refuses messages without a complete header and, unless --as-is, those
// whose header lengths disagree with the bytes given; warns about the others
// that the exchange will not send as given.
bool check_messages(Context& ctx, const BatchParse& loaded, bool as_is) {
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    RequestVerdict check = check_typed_request(loaded.messages[i].bytes, as_is);
    if (!check.error.empty()) {
      ctx.out.error(where(loaded.messages[i], i) + check.error, {{"error", "malformed_message"}});
      return false;
    }
    if (!check.warning.empty()) ctx.out.warn(where(loaded.messages[i], i) + check.warning);
  }
  return true;
}

// A reply is in the buffer on success, and, cut to the buffer size, when
// RC_INVALID_BUFFER comes for a request the exchange did send.
bool reply_present(int rc, const sptools::Bytes& request) {
  bool sent = protocol::declared_length_of(request).value_or(0) <= kMaxRequestLength;
  return rc == RC_SUCCESS || (rc == RC_INVALID_BUFFER && sent);
}

// Prints the exchange's code and the reply, decoded; returns the reply's
// Status byte when a reply came.
std::optional<std::uint8_t> report_exchange(Context& ctx, int node, const BatchMessage& message,
                                            std::size_t index, int rc,
                                            std::span<const std::uint8_t> reply,
                                            const std::string& diagnosis) {
  std::optional<std::uint8_t> status;
  Json object = {
      {"kind", "reply"}, {"node", node}, {"request", sptools::to_hex(message.bytes, "")}};
  if (message.line != 0) {
    object["index"] = index + 1;
    object["line"] = message.line;
  }
  object.update(rc_json(rc));
  std::string text = where(message, index) + SplinkReturnCodeName(rc);
  if (reply_present(rc, message.bytes)) {
    protocol::MessageParts decoded = *protocol::present_parts(reply);
    status = decoded.status;
    object["reply"] = message_json(decoded);
    text += "  reply " + sptools::to_hex(decoded.whole) + "\n  " + header_text(decoded) +
            "\n  command " + sptools::bytes_text(decoded.command) + "\n  data    " +
            sptools::bytes_text(decoded.data);
  } else {
    text += rc == RC_INVALID_BUFFER ? "  request too long: nothing sent" : "  no reply";
  }
  if (!diagnosis.empty()) {
    object["diagnosis"] = diagnosis;
    text += "\n  " + diagnosis;
  }
  ctx.out.result(text, object, rc != RC_SUCCESS);
  return status;
}

struct ExchangeResult {
  int rc = RC_SUCCESS;
  std::optional<std::uint8_t> reply_status;
  std::optional<sptools::ExitStatus> refused;  // by the pre-check: nothing sent
};

// Why an exchange timed out, when the segment tells more than RC_TIMEOUT.
std::string diagnose_timeout(const splink::Node& node, std::int32_t reset_before) {
  AfterCall after = look_after_call(node.handle());
  return explain_exchange(
      {RC_TIMEOUT, reset_before, after.reset_in_progress.value_or(0), after.exchange_status});
}

// Sends one message after a pre-check and reports it.
ExchangeResult exchange(Context& ctx, const splink::Node& node, const BatchMessage& message,
                        std::size_t index) {
  const sptools::Bytes& request = message.bytes;
  // The exchange sends as many bytes as the header declares (missing ones
  // as 00) and writes the reply into the same buffer: at least the handle's
  // buffer size and 4262 bytes, the most the library writes whatever the
  // segment says. The rest of the buffer stays zero.
  std::size_t sent = std::max(request.size(), protocol::declared_length_of(request).value_or(0));
  sptools::Bytes buffer(std::max(node.reply_buffer_size(), sent), 0);
  std::ranges::copy(request, buffer.begin());
  ctx.out.dump(where(message, index) + "request to " + node_name(node), request);
  int rc = RC_SUCCESS;
  std::int32_t reset_before = 0;
  {
    CallGuard guard(ctx, Call::kExchange, node.node(), node.handle());
    if (std::optional<sptools::ExitStatus> refused = guard.refusal()) return {rc, {}, refused};
    reset_before = guard.findings().reset_in_progress;
    guard.start_progress();
    auto length = node.send(std::span<const std::uint8_t>(buffer).first(sent), buffer);
    rc = length ? RC_SUCCESS : rc_of(length.error());
  }
  std::string diagnosis = rc == RC_TIMEOUT ? diagnose_timeout(node, reset_before) : "";
  ctx.out.note(kVerboseSteps, "SystemDataIO " + node_name(node) + ": " + SplinkReturnCodeName(rc));
  auto reply = std::span<const std::uint8_t>(buffer).first(node.buffer_size());
  if (reply_present(rc, request)) {
    ctx.out.dump(where(message, index) + "reply from " + node_name(node),
                 protocol::present_parts(reply)->whole);
  }
  return {rc, report_exchange(ctx, node.node(), message, index, rc, reply, diagnosis), {}};
}

// Ends the batch, with `unsent` messages left, when the output failed
// (replies nobody can read are not worth the exchanges; main reports the
// failed write, exit 10) or an interrupt came.
bool batch_stopped(Context& ctx, std::size_t unsent, sptools::ExitStatus& result) {
  std::string left = std::to_string(unsent) + " message(s) not sent";
  if (ctx.out.failed()) {
    ctx.out.warn("the output failed: " + left);
    return true;
  }
  if (!ctx.interrupts.requested()) return false;
  ctx.out.warn("interrupted: " + left);
  result = worse(result, sptools::kExitInterrupted);
  return true;
}

}  // namespace

int run_send(Context& ctx, const SendOptions& options) {
  BatchParse loaded = load_messages(ctx, options);
  if (loaded.interrupted) {
    ctx.out.warn("interrupted while reading the batch: nothing sent");
    return sptools::kExitInterrupted;
  }
  if (!loaded.error.empty()) {
    ctx.out.error(loaded.error, {{"error", "malformed_message"}});
    return sptools::kExitUsage;
  }
  if (!check_messages(ctx, loaded, options.as_is)) return sptools::kExitUsage;
  if (auto refused = CallGuard::refuse_ahead(ctx, options.node, Call::kExchange)) return *refused;
  sptools::ExitStatus result = sptools::kExitLibraryError;
  std::optional<splink::Node> node = open_node(ctx, options.node, options.buffer_kb, &result);
  if (!node) return result;
  result = sptools::kExitOk;
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    if (batch_stopped(ctx, loaded.messages.size() - i, result)) break;
    const BatchMessage& message = loaded.messages[i];
    ExchangeResult exchanged = exchange(ctx, *node, message, i);
    if (exchanged.refused) {
      result = worse(result, *exchanged.refused);
      break;
    }
    if (exchanged.reply_status.value_or(0) != 0) {
      ctx.out.error(where(message, i) + reply_status_failure(*exchanged.reply_status),
                    {{"error", "reply_status"}, {"status", *exchanged.reply_status}});
      result = worse(result, sptools::kExitReplyStatus);
    }
    if (exchanged.rc != RC_SUCCESS) {
      result = worse(result, sptools::kExitLibraryError);
      if (!options.keep_going) break;
    }
  }
  if (close_node(ctx, *node) != RC_SUCCESS) result = worse(result, sptools::kExitLibraryError);
  return result;
}

}  // namespace splinkctl
