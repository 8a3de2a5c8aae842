#include "event_worker.h"

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "event_syslog.h"
#include "filter.h"
#include "format.h"
#include "node_report.h"

namespace splinkctl {
namespace {
// Pause before the next call after RC_SYSTEM_ERROR, so that a failure that
// repeats at every call does not spin.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);

void pause_unless_stopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, kPauseAfterFailure, [] { return false; });
}
}  // namespace

Filters parse_filters(const std::vector<std::string>& hex) {
  Filters filters;
  if (hex.size() > INT16_MAX) {
    filters.error = "at most " + std::to_string(INT16_MAX) + " filters";
    return filters;
  }
  for (const std::string& text : hex) {
    FilterParse parsed = parse_filter(text);
    if (!parsed.ok()) {
      filters.error = "--filter " + parsed.error;
      return filters;
    }
    filters.bytes.push_back(std::move(parsed.bytes));
  }
  return filters;
}

EventWorker::EventWorker(Context& ctx, splink::Node& node, const Filters& filters, int limit)
    : ctx_(ctx), node_(node), filters_(filters), limit_(limit) {}

EventWorker::~EventWorker() { join(); }

void EventWorker::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void EventWorker::stop() {
  printing_ = false;
  thread_.request_stop();
}

void EventWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void EventWorker::abandon() { thread_.detach(); }

void EventWorker::run(std::stop_token stop) {
  for (;;) {
    if (logger_) logger_->before_call();
    auto result = node_.next_event(stop, filters_.bytes);
    bool stopping = stop.stop_requested();
    if (logger_ && !(stopping && !result)) {
      logger_->after_call(result ? RC_SUCCESS : rc_of(result.error()),
                          result ? result->bytes() : std::span<const std::uint8_t>{});
    }
    // Once stopped, the layer hands over an event it kept, then ends.
    if (!result && result.error() == splink::errc::deregistered && stopping) break;
    if (!handle_result(result, stopping)) break;
    if (!result && result.error() == splink::errc::system_error) pause_unless_stopped(stop);
  }
  finished_ = true;
  ctx_.wakeup.notify();
}

bool EventWorker::handle_result(const splink::Result<splink::Event>& result, bool stopping) {
  auto when = WallClock::now();
  int rc = result ? RC_SUCCESS : rc_of(result.error());
  last_rc_ = rc;
  if (rc != RC_SYSTEM_ERROR) system_errors_in_a_row_ = 0;
  ctx_.out.note(kVerboseSteps,
                "RegisterForEvents " + node_name(node_) + ": " + SplinkReturnCodeName(rc));
  switch (rc) {
    case RC_SUCCESS:
      report_event(when, *result, stopping);
      return true;
    case RC_INVALID_BUFFER:
      report_lost(when, rc);
      return true;  // the event was taken; wait on
    case RC_SYSTEM_ERROR:
      // A ring event whose header claims more than its slot is taken and
      // refused this way; so are failures that repeat at every call.
      if (++system_errors_in_a_row_ < kMaxSystemErrorsInARow) {
        report_lost(when, rc);
        return true;
      }
      break;
    default:
      // RC_DEREGISTERED before a stop: someone else withdrew the
      // registration (or an earlier owner of the handle number left a
      // withdrawal behind).
      break;
  }
  if (!stopping) failure_rc_ = rc;
  return false;
}

void EventWorker::report_event(WallClock::time_point when, const splink::Event& event,
                               bool stopping) {
  sptools::MessageView message = *sptools::decode_message(event.bytes());
  std::optional<std::uint8_t> code = event.reset_code();
  ctx_.out.dump("event from " + node_name(node_), message.whole);
  if (stopping || !printing_) {
    if (code)
      ctx_.out.warn("a reset event (code " + hex_byte(*code) +
                    ") came while stopping and was taken from node " +
                    std::to_string(node_.node()));
    return;
  }
  int seq = ++delivered_;
  bool last = count_reached();
  if (last) printing_ = false;  // exactly --count events are printed
  Json object = {{"kind", "event"}, {"time", iso_time(when)}, {"node", node_.node()}, {"seq", seq}};
  object.update(rc_json(RC_SUCCESS));
  object["reset"] = code.has_value();
  std::string text = iso_time(when) + "  event " + std::to_string(seq) + "  ";
  if (code) {
    object["reset_code"] = *code;
    text += "RESET EVENT code " + hex_byte(*code) + "  ";
  }
  object["message"] = message_json(message);
  text += header_text(message) + "  command " + bytes_text(message.command) + "  data " +
          bytes_text(message.data);
  ctx_.out.result(text, object);
  if (last) ctx_.wakeup.notify();  // the main thread ends the watch now, not at a signal
}

void EventWorker::report_lost(WallClock::time_point when, int rc) {
  if (!printing_) return;
  Json object = {{"kind", "lost"}, {"time", iso_time(when)}, {"node", node_.node()}};
  object.update(rc_json(rc));
  std::string why =
      rc == RC_INVALID_BUFFER
          ? "an event too long for the " + std::to_string(node_.buffer_size()) +
                "-byte buffer was dropped"
          : "an event the library would not deliver (a malformed ring event, or a failure "
            "of the call) was dropped; watching on";
  ctx_.out.result(iso_time(when) + "  " + SplinkReturnCodeName(rc) + ": " + why, object);
}

}  // namespace splinkctl
