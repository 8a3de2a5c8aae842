/*
 * Turns outcomes of RegisterForEvents into system log lines. EventLogger drives it: before_call
 * saves the handle's read position from the segment, then after_call picks a line by return code
 * and hands it to EventSyslog. The two must bracket the library call in that order, because an
 * RC_SYSTEM_ERROR counts as a lost event only if the read position moved in between and the slot
 * just passed holds an oversized claim.
 */
#include "event_syslog.h"

#include <splink.h>
#include <syslog.h>

#include <algorithm>

#include "common/hex.h"
#include "common/message.h"
#include "format.h"

namespace splinkctl {
namespace {

std::string hex_run(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? "-" : sptools::to_hex(bytes, "");
}

}  // namespace

LogLine event_log_line(int node, std::span<const std::uint8_t> event) {
  std::string prefix = "node " + std::to_string(node) + " ";
  std::optional<sptools::MessageView> message = sptools::decode_message(event);
  if (!message) {
    return {LOG_WARNING, prefix + "malformed event: " + std::to_string(event.size()) +
                             " bytes, shorter than a header: " + hex_run(event)};
  }
  std::optional<std::uint8_t> code = sptools::reset_code(*message);
  std::string text = prefix + (code ? "RESET event code " + hex_byte(*code) + " " : "event ") +
                     "type " + hex_byte(message->type) + " command " + hex_run(message->command) +
                     " data " + hex_run(message->data);
  if (message->truncated) text += " (shorter than its header declares)";
  return {code ? LOG_WARNING : LOG_INFO, text};
}

LogLine lost_event_log_line(int node, int rc) {
  std::string why = rc == RC_INVALID_BUFFER
                        ? "an event too long for the buffer was dropped"
                        : "a malformed event (its header claims more than 256 bytes) was dropped";
  return {LOG_WARNING, "node " + std::to_string(node) + " " + why + " (RegisterForEvents " +
                           SplinkReturnCodeName(rc) + ")"};
}

bool took_malformed_event(const NodeBlock& block, std::int32_t read_index_before,
                          std::int32_t read_index_after) {
  // An index outside the ring, such as -1, is turned away before it can address a slot.
  if (read_index_after < 0 || read_index_after >= SPLINK_RING_SLOTS) return false;
  if (read_index_after == read_index_before) return false;  // nothing was taken
  // The index already points past the taken event, so this steps back one slot. Adding the ring
  // size first keeps the result from going negative: 5 gives slot 4, and 0 gives the last slot.
  int slot = (read_index_after + SPLINK_RING_SLOTS - 1) % SPLINK_RING_SLOTS;
  std::span<const std::uint8_t> bytes(block.EventRing[slot], SPLINK_RING_SLOT_SIZE);
  std::optional<std::size_t> claimed = sptools::declared_length(bytes);
  return claimed && *claimed > SPLINK_RING_SLOT_SIZE;
}

EventSyslog::EventSyslog(bool echo) {
  openlog("splinkctl", LOG_PID | (echo ? LOG_PERROR : 0), LOG_DAEMON);
}

EventSyslog::~EventSyslog() { closelog(); }

// The text goes in as an argument, so a percent sign in it is not read as a conversion.
void EventSyslog::log(const LogLine& line) { syslog(line.priority, "%s", line.text.c_str()); }

}  // namespace splinkctl

namespace splinkctl {

EventLogger::EventLogger(bool echo, int handle, int node)
    : log_(echo), handle_(handle), node_(node) {}

void EventLogger::before_call() {
  // Handles count from 1 and Records from 0, hence the range check and the minus one.
  if (!view_.attached() || handle_ < 1 || handle_ > SPLINK_MAX_HANDLE) return;
  read_index_before_ = probe::load(view_.region()->Records[handle_ - 1].EventReadIndex);
}

bool EventLogger::after_call(int rc, std::span<const std::uint8_t> buffer) {
  switch (rc) {
    case RC_SUCCESS: {
      std::optional<std::size_t> length = sptools::declared_length(buffer);
      // Logs only the message, not the rest of the buffer: a declared 12 bytes in a 256-byte
      // buffer gives 12. A larger claim is cut to the buffer, and without a readable length the
      // whole buffer goes on to be decoded.
      std::size_t size = std::min(buffer.size(), length.value_or(buffer.size()));
      log_.log(event_log_line(node_, buffer.first(size)));
      return false;
    }
    case RC_INVALID_BUFFER:
      log_.log(lost_event_log_line(node_, rc));
      return false;
    case RC_SYSTEM_ERROR:
      break;
    default:
      return false;  // the watch reports these itself
  }
  bool malformed = false;
  // node_ indexes Nodes directly, so it is checked too; if any check fails, the error is logged as
  // LOG_ERR.
  if (view_.attached() && handle_ >= 1 && handle_ <= SPLINK_MAX_HANDLE && node_ >= 0 &&
      node_ < SPLINK_NODE_COUNT) {
    std::int32_t after = probe::load(view_.region()->Records[handle_ - 1].EventReadIndex);
    malformed = took_malformed_event(view_.region()->Nodes[node_], read_index_before_, after);
  }
  if (malformed) {
    log_.log(lost_event_log_line(node_, rc));
  } else {
    log_.log({LOG_ERR, "node " + std::to_string(node_) +
                           " RegisterForEvents RC_SYSTEM_ERROR: the segment, the node or the "
                           "lock is unusable"});
  }
  return malformed;
}

}  // namespace splinkctl
