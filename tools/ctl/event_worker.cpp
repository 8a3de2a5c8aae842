#include "event_worker.h"

#include <splink.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "event_syslog.h"
#include "filter.h"
#include "format.h"
#include "hex.h"

namespace splinkctl {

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
  for (const std::string& bytes : filters.bytes) filters.pointers.push_back(bytes.c_str());
  return filters;
}

EventWorker::EventWorker(Context& ctx, const NodeHandle& handle, const Filters& filters, int limit)
    : ctx_(ctx), handle_(handle), filters_(filters), limit_(limit) {}

EventWorker::~EventWorker() { finish(); }

void EventWorker::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EventWorker::start() {
  thread_ = std::thread([this] { run(); });
}

void EventWorker::set_calling(bool calling) {
  {
    std::lock_guard lock(mutex_);
    calling_ = calling && !failed();
  }
  changed_.notify_all();
}

void EventWorker::abandon() { thread_.detach(); }

bool EventWorker::in_call() const {
  std::lock_guard lock(mutex_);
  return in_call_;
}

SteadyClock::duration EventWorker::call_age() const {
  std::lock_guard lock(mutex_);
  return in_call_ ? SteadyClock::now() - call_started_ : SteadyClock::duration::zero();
}

void EventWorker::run() {
  Bytes buffer(handle_.buffer_bytes(), 0);
  auto count = static_cast<std::int16_t>(filters_.pointers.size());
  const char* const* filters = filters_.pointers.empty() ? nullptr : filters_.pointers.data();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || calling_; });
    if (quit_) return;
    in_call_ = true;
    call_started_ = SteadyClock::now();
    lock.unlock();
    std::ranges::fill(buffer, 0);
    if (logger_) logger_->before_call();
    int rc = RegisterForEvents(handle_.handle(), buffer.data(), count, filters);
    malformed_ = logger_ && logger_->after_call(rc, buffer);
    handle_result(rc, buffer);
    lock.lock();
    in_call_ = false;
    if (failed()) calling_ = false;
    // Not under this worker's lock: the main thread reads the worker's state
    // while it holds the wake-up's lock.
    lock.unlock();
    ctx_.wakeup.notify();
    lock.lock();
  }
}

void EventWorker::handle_result(int rc, std::span<const std::uint8_t> buffer) {
  auto when = WallClock::now();
  last_rc_ = rc;
  ctx_.out.note(kVerboseSteps,
                "RegisterForEvents " + handle_.name() + ": " + SplinkReturnCodeName(rc));
  switch (rc) {
    case RC_SUCCESS:
      report_event(when, buffer);
      break;
    case RC_INVALID_BUFFER:
      report_lost(when);
      break;  // the event was taken; wait on
    case RC_DEREGISTERED:
      // Expected once splinkctl itself stops; before that someone else withdrew us.
      if (printing_) failure_rc_ = rc;
      break;
    default:
      if (malformed_) {
        report_malformed(when);
        break;  // the event was taken; wait on
      }
      failure_rc_ = rc;
      break;
  }
}

void EventWorker::report_event(WallClock::time_point when, std::span<const std::uint8_t> buffer) {
  MessageView message = *decode_message(buffer);
  std::optional<std::uint8_t> code = reset_code(message);
  ctx_.out.dump("event from " + handle_.name(), message.whole);
  if (!printing_) {
    if (code)
      ctx_.out.warn("a reset event (code " + hex_byte(*code) +
                    ") came while stopping and was taken from node " +
                    std::to_string(handle_.node()));
    return;
  }
  int seq = ++delivered_;
  if (count_reached()) printing_ = false;  // exactly --count events are printed
  Json object = {{"kind", "event"}, {"time", iso_time(when)}, {"seq", seq}};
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
}

void EventWorker::report_malformed(WallClock::time_point when) {
  if (!printing_) return;
  Json object = {{"kind", "malformed"}, {"time", iso_time(when)}};
  object.update(rc_json(RC_SYSTEM_ERROR));
  ctx_.out.result(iso_time(when) +
                      "  RC_SYSTEM_ERROR: a malformed event (its header claims more than 256 "
                      "bytes) was dropped",
                  object);
}

void EventWorker::report_lost(WallClock::time_point when) {
  if (!printing_) return;
  Json object = {{"kind", "lost"}, {"time", iso_time(when)}};
  object.update(rc_json(RC_INVALID_BUFFER));
  ctx_.out.result(iso_time(when) + "  RC_INVALID_BUFFER: an event too long for the " +
                      std::to_string(handle_.buffer_bytes()) + "-byte buffer was dropped",
                  object);
}

}  // namespace splinkctl
