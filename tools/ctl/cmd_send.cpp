// `send`: one message from the command line or a batch of them, each sent
// with SystemDataIO on one handle; every reply is printed decoded.
#include <splink.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "batch.h"
#include "commands.h"
#include "format.h"
#include "hex.h"
#include "node_handle.h"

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
int exchange(Context& ctx, const NodeHandle& handle, const Loaded& loaded, std::size_t index) {
  const Bytes& request = loaded.messages[index].bytes;
  // The exchange reads as many bytes as the header declares and writes up to
  // the handle's buffer size back, never more than 4262 bytes whatever the
  // segment says; the rest of the buffer stays zero.
  std::size_t size = std::max({static_cast<std::size_t>(handle.reply_buffer_bytes()),
                               request.size(), declared_length(request).value_or(0)});
  Bytes buffer(size, 0);
  std::ranges::copy(request, buffer.begin());
  ctx.out.dump(where(loaded, index) + "request to " + handle.name(), request);
  int rc = SystemDataIO(handle.handle(), buffer.data(), 0);
  ctx.out.note(kVerboseSteps, "SystemDataIO " + handle.name() + ": " + SplinkReturnCodeName(rc));
  auto reply = std::span<const std::uint8_t>(buffer).first(handle.buffer_bytes());
  if (reply_present(rc, request)) {
    ctx.out.dump(where(loaded, index) + "reply from " + handle.name(),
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

  NodeHandle handle(ctx);
  if (handle.open(options.node, options.buffer_kb) != RC_SUCCESS) return kExitLibraryError;
  ExitCode result = kExitOk;
  for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
    if (ctx.interrupts.requested()) {
      ctx.out.warn("interrupted: " + std::to_string(loaded.messages.size() - i) +
                   " message(s) not sent");
      result = worse(result, kExitInterrupted);
      break;
    }
    if (exchange(ctx, handle, loaded, i) != RC_SUCCESS) {
      result = worse(result, kExitLibraryError);
      if (!options.keep_going) break;
    }
  }
  if (handle.close() != RC_SUCCESS) result = worse(result, kExitLibraryError);
  return result;
}

}  // namespace splinkctl
