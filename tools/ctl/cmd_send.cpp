// `send`: one message from the command line or a batch of them, each sent
// with Node::send (SystemDataIO) on one handle; every reply is printed
// decoded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <splink.hpp>

#include "input.h"
#include "commands.h"
#include "common/hex.h"
#include "diagnosis.h"
#include "format.h"
#include "node_report.h"

namespace splinkctl {
namespace {

struct Loaded {
  std::vector<BatchMessage> messages;
  bool from_batch = false;
  bool interrupted = false;  // SIGINT/SIGTERM while the batch was read
  std::string error;
  bool ok_so_far() const { return error.empty() && !interrupted; }
};

// The batch file or standard input, read to its end unless an interrupt
// comes first. O_NONBLOCK keeps the open of a FIFO without a writer from
// blocking, where no interrupt could end it; the read then waits in poll(2).
void load_batch(Context& ctx, const std::string& path, Loaded& loaded) {
  loaded.from_batch = true;
  int fd = STDIN_FILENO;
  if (path != "-") {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      loaded.error = "cannot read batch file '" + path + "': " + std::strerror(errno);
      return;
    }
  }
  BatchParse batch = read_batch(fd, [&ctx] { return ctx.interrupts.requested(); });
  if (fd != STDIN_FILENO) close(fd);
  loaded.messages = std::move(batch.messages);
  loaded.error = batch.error;
  loaded.interrupted = batch.interrupted;
  if (loaded.ok_so_far() && loaded.messages.empty()) loaded.error = "the batch holds no message";
}

Loaded load_messages(Context& ctx, const SendOptions& options) {
  Loaded loaded;
  if (!options.type.empty()) {
    BuiltRequest built = build_request(options.type, options.command, options.data);
    loaded.error = built.error;
    loaded.messages.push_back({0, std::move(built.bytes)});
    return loaded;
  }
  if (options.batch.empty()) {
    sptools::HexParse hex = sptools::parse_hex(std::span<const std::string>(options.hex));
    loaded.error = hex.error;
    loaded.messages.push_back({0, std::move(hex.bytes)});
    return loaded;
  }
  load_batch(ctx, options.batch, loaded);
  return loaded;
}

std::string where(const Loaded& loaded, std::size_t index) {
  if (!loaded.from_batch) return "";
  return "[" + std::to_string(index + 1) + "] line " + std::to_string(loaded.messages[index].line) +
         ": ";
}

// Refuses messages without a complete header and, unless --as-is, those
// whose header lengths disagree with the bytes given; warns about the others
// that the exchange will not send as given.
bool check_messages(Context& ctx, const Loaded& loaded, bool as_is) {
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    RequestVerdict check = check_typed_request(loaded.messages[i].bytes, as_is);
    if (!check.error.empty()) {
      ctx.out.error(where(loaded, i) + check.error, {{"error", "malformed_message"}});
      return false;
    }
    if (!check.warning.empty()) ctx.out.warn(where(loaded, i) + check.warning);
  }
  return true;
}

// A reply is in the buffer on success, and, cut to the buffer size, when
// RC_INVALID_BUFFER comes for a request the exchange did send.
bool reply_present(int rc, const sptools::Bytes& request) {
  bool sent = sptools::declared_length(request).value_or(0) <= sptools::kMaxRequestLength;
  return rc == RC_SUCCESS || (rc == RC_INVALID_BUFFER && sent);
}

// Returns the reply's Status byte when a reply came.
std::optional<std::uint8_t> report_exchange(Context& ctx, int node, const Loaded& loaded,
                                            std::size_t index, int rc,
                                            std::span<const std::uint8_t> reply,
                                            const std::string& diagnosis) {
  std::optional<std::uint8_t> status;
  const sptools::Bytes& request = loaded.messages[index].bytes;
  Json object = {{"kind", "reply"}, {"node", node}, {"request", sptools::to_hex(request, "")}};
  if (loaded.from_batch) {
    object["index"] = index + 1;
    object["line"] = loaded.messages[index].line;
  }
  object.update(rc_json(rc));
  std::string text = where(loaded, index) + SplinkReturnCodeName(rc);
  if (reply_present(rc, request)) {
    sptools::MessageView message = *sptools::decode_message(reply);
    status = message.status;
    object["reply"] = message_json(message);
    text += "  reply " + sptools::to_hex(message.whole) + "\n  " + header_text(message) +
            "\n  command " + bytes_text(message.command) + "\n  data    " +
            bytes_text(message.data);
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
  std::optional<sptools::ExitStatus> refused;
};

// Sends one message, after a pre-check; returns the exchange's code and the
// reply's Status byte.
ExchangeResult exchange(Context& ctx, const splink::Node& node, const Loaded& loaded,
                        std::size_t index) {
  const sptools::Bytes& request = loaded.messages[index].bytes;
  // The exchange sends as many bytes as the header declares (missing ones
  // as 00) and writes the reply into the same buffer: at least the handle's
  // buffer size and 4262 bytes, the most the library writes whatever the
  // segment says. The rest of the buffer stays zero.
  std::size_t sent = std::max(request.size(), sptools::declared_length(request).value_or(0));
  sptools::Bytes buffer(std::max(node.reply_buffer_size(), sent), 0);
  std::ranges::copy(request, buffer.begin());
  ctx.out.dump(where(loaded, index) + "request to " + node_name(node), request);
  int rc = RC_SUCCESS;
  ExchangeOutcome outcome;
  {
    CallGuard guard(ctx, Call::kExchange, node.node(), node.handle());
    if (std::optional<sptools::ExitStatus> refused = guard.refusal())
      return {RC_SUCCESS, {}, refused};
    outcome.reset_before = guard.findings().reset_in_progress;
    guard.start_progress();
    auto length = node.send(std::span<const std::uint8_t>(buffer).first(sent), buffer);
    rc = length ? RC_SUCCESS : rc_of(length.error());
  }
  std::string diagnosis;
  if (rc == RC_TIMEOUT) {
    AfterCall after = look_after_call(node.handle());
    outcome.rc = rc;
    outcome.reset_after = after.reset_in_progress.value_or(0);
    outcome.last_status = after.exchange_status;
    diagnosis = explain_exchange(outcome);
  }
  ctx.out.note(kVerboseSteps, "SystemDataIO " + node_name(node) + ": " + SplinkReturnCodeName(rc));
  auto reply = std::span<const std::uint8_t>(buffer).first(node.buffer_size());
  if (reply_present(rc, request)) {
    ctx.out.dump(where(loaded, index) + "reply from " + node_name(node),
                 sptools::decode_message(reply)->whole);
  }
  return {rc, report_exchange(ctx, node.node(), loaded, index, rc, reply, diagnosis), std::nullopt};
}

}  // namespace

int run_send(Context& ctx, const SendOptions& options) {
  Loaded loaded = load_messages(ctx, options);
  if (loaded.interrupted) {
    ctx.out.warn("interrupted while reading the batch: nothing sent");
    return sptools::kExitInterrupted;
  }
  if (!loaded.error.empty()) {
    ctx.out.error(loaded.error, {{"error", "malformed_message"}});
    return sptools::kExitUsage;
  }
  if (!check_messages(ctx, loaded, options.as_is)) return sptools::kExitUsage;

  sptools::ExitStatus open_failure = sptools::kExitLibraryError;
  std::optional<splink::Node> node = open_node(ctx, options.node, options.buffer_kb, &open_failure);
  if (!node) return open_failure;
  sptools::ExitStatus result = sptools::kExitOk;
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    // Replies nobody can read are not worth the exchanges: the batch ends,
    // and main reports the failed write (exit 10).
    if (ctx.out.failed()) {
      ctx.out.warn("the output failed: " + std::to_string(loaded.messages.size() - i) +
                   " message(s) not sent");
      break;
    }
    if (ctx.interrupts.requested()) {
      ctx.out.warn("interrupted: " + std::to_string(loaded.messages.size() - i) +
                   " message(s) not sent");
      result = worse(result, sptools::kExitInterrupted);
      break;
    }
    ExchangeResult exchanged = exchange(ctx, *node, loaded, i);
    if (exchanged.refused) {
      result = worse(result, *exchanged.refused);
      break;
    }
    if (exchanged.reply_status.value_or(0) != 0) {
      ctx.out.error(where(loaded, i) + reply_status_failure(*exchanged.reply_status),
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
