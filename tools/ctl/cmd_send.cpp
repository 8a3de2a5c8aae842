// `send`: one message from the command line or a batch of them, each sent
// with Node::send (SystemDataIO) on one handle; every reply is printed
// decoded.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <splink.hpp>

#include "batch.h"
#include "commands.h"
#include "format.h"
#include "hex.h"
#include "node_report.h"

namespace splinkctl {
namespace {

struct Loaded {
  std::vector<BatchMessage> messages;
  bool from_batch = false;
  std::string error;
};

Loaded load_messages(const SendOptions& options) {
  Loaded loaded;
  if (options.batch.empty()) {
    HexParse hex = parse_hex(std::span<const std::string>(options.hex));
    loaded.error = hex.error;
    loaded.messages.push_back({0, std::move(hex.bytes)});
    return loaded;
  }
  loaded.from_batch = true;
  std::ifstream file;
  if (options.batch != "-") {
    file.open(options.batch);
    if (!file) {
      loaded.error = "cannot read batch file '" + options.batch + "'";
      return loaded;
    }
  }
  BatchParse batch = parse_batch(options.batch == "-" ? std::cin : file);
  loaded.messages = std::move(batch.messages);
  loaded.error = batch.error;
  if (loaded.error.empty() && loaded.messages.empty()) loaded.error = "the batch holds no message";
  return loaded;
}

std::string where(const Loaded& loaded, std::size_t index) {
  if (!loaded.from_batch) return "";
  return "[" + std::to_string(index + 1) + "] line " + std::to_string(loaded.messages[index].line) +
         ": ";
}

// Refuses messages without a complete header; warns about the others that
// the exchange will not send as given.
bool check_messages(Context& ctx, const Loaded& loaded) {
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    RequestCheck check = check_request(loaded.messages[i].bytes);
    if (!check.error.empty()) {
      ctx.out.warn(where(loaded, i) + check.error);
      return false;
    }
    if (!check.warning.empty()) ctx.out.warn(where(loaded, i) + check.warning);
  }
  return true;
}

// A reply is in the buffer on success, and, cut to the buffer size, when
// RC_INVALID_BUFFER comes for a request the exchange did send.
bool reply_present(int rc, const Bytes& request) {
  bool sent = declared_length(request).value_or(0) <= kMaxRequestLength;
  return rc == RC_SUCCESS || (rc == RC_INVALID_BUFFER && sent);
}

void report_exchange(Context& ctx, const Loaded& loaded, std::size_t index, int rc,
                     std::span<const std::uint8_t> reply) {
  const Bytes& request = loaded.messages[index].bytes;
  Json object = {{"kind", "reply"}, {"request", to_hex(request, "")}};
  if (loaded.from_batch) {
    object["index"] = index + 1;
    object["line"] = loaded.messages[index].line;
  }
  object.update(rc_json(rc));
  std::string text = where(loaded, index) + SplinkReturnCodeName(rc);
  if (reply_present(rc, request)) {
    MessageView message = *decode_message(reply);
    object["reply"] = message_json(message);
    text += "  reply " + to_hex(message.whole) + "\n  " + header_text(message) + "\n  command " +
            bytes_text(message.command) + "\n  data    " + bytes_text(message.data);
  } else {
    text += rc == RC_INVALID_BUFFER ? "  request too long: nothing sent" : "  no reply";
  }
  ctx.out.result(text, object);
}

// Sends one message; returns the exchange's code.
int exchange(Context& ctx, const splink::Node& node, const Loaded& loaded, std::size_t index) {
  const Bytes& request = loaded.messages[index].bytes;
  // The exchange sends as many bytes as the header declares (missing ones
  // as 00) and writes the reply into the same buffer: at least the handle's
  // buffer size and 4262 bytes, the most the library writes whatever the
  // segment says. The rest of the buffer stays zero.
  std::size_t sent = std::max(request.size(), declared_length(request).value_or(0));
  Bytes buffer(std::max(node.reply_buffer_size(), sent), 0);
  std::ranges::copy(request, buffer.begin());
  ctx.out.dump(where(loaded, index) + "request to " + node_name(node), request);
  auto length = node.send(std::span<const std::uint8_t>(buffer).first(sent), buffer);
  int rc = length ? RC_SUCCESS : rc_of(length.error());
  ctx.out.note(kVerboseSteps, "SystemDataIO " + node_name(node) + ": " + SplinkReturnCodeName(rc));
  auto reply = std::span<const std::uint8_t>(buffer).first(node.buffer_size());
  if (reply_present(rc, request)) {
    ctx.out.dump(where(loaded, index) + "reply from " + node_name(node),
                 decode_message(reply)->whole);
  }
  report_exchange(ctx, loaded, index, rc, reply);
  return rc;
}

}  // namespace

int run_send(Context& ctx, const SendOptions& options) {
  Loaded loaded = load_messages(options);
  if (!loaded.error.empty()) {
    ctx.out.warn(loaded.error);
    return kExitUsage;
  }
  if (!check_messages(ctx, loaded)) return kExitUsage;

  std::optional<splink::Node> node = open_node(ctx, options.node, options.buffer_kb);
  if (!node) return kExitLibraryError;
  ExitCode result = kExitOk;
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    if (ctx.interrupts.requested()) {
      ctx.out.warn("interrupted: " + std::to_string(loaded.messages.size() - i) +
                   " message(s) not sent");
      result = worse(result, kExitInterrupted);
      break;
    }
    if (exchange(ctx, *node, loaded, i) != RC_SUCCESS) {
      result = worse(result, kExitLibraryError);
      if (!options.keep_going) break;
    }
  }
  if (close_node(ctx, *node) != RC_SUCCESS) result = worse(result, kExitLibraryError);
  return result;
}

}  // namespace splinkctl
