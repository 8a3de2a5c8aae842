/**
 * @file splink.hpp
 * @brief splink for C++20: RAII handles, spans, std::error_code and event
 * waits ended by a std::stop_token, over the C functions of splink.h.
 *
 * Header-only: the shared library keeps its C ABI and needs nothing but libc;
 * everything here is inline code in the caller's program. It adds no library
 * behaviour; each function says which C call it makes, how long it may block
 * and what may run beside it on one Node. One call changes process-wide
 * state, and only when the program makes it: ignore_service_wakeups(), which
 * every client should call early in main() (see splink.h on SIGUSR1).
 *
 * Concurrency on one Node: send(), next_event() and heartbeat() may run at
 * the same time on different threads (the library serialises them through
 * its lock file); at most one next_event() or watch() and one heartbeat()
 * at a time.
 * The accessors may be called at any time. close() may run while
 * next_event(), watch() or heartbeat() run on other threads: it ends them
 * first (they return as after a stop request), then gives the handle back.
 * No call may start once close() has begun; moving, assigning and destroying
 * a Node must not overlap any other call on it. docs/event-wait.md
 * describes the event wait and its withdrawal, which the Python package
 * follows too.
 */
#ifndef SPLINK_HPP
#define SPLINK_HPP

#include <signal.h>
#include <splink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace splink {

/* ------------------------------------------------------------------------ */
/* Return codes as std::error_code.                                          */
/* ------------------------------------------------------------------------ */

/** The library's return codes; success is the zero value of std::error_code. */
enum class errc : int {
  success = RC_SUCCESS,
  invalid_handle = RC_INVALID_HANDLE,
  timeout = RC_TIMEOUT,
  open_failed = RC_OPEN_FAILED,
  close_failed = RC_CLOSE_FAILED,
  already_waiting = RC_ALREADY_WAITING,
  not_registered = RC_NOT_REGISTERED,
  system_error = RC_SYSTEM_ERROR,
  invalid_buffer = RC_INVALID_BUFFER,
  deregistered = RC_DEREGISTERED,
  already_open = RC_ALREADY_OPEN,
  hb_already_registered = RC_HB_ALREADY_REGISTERED,
  hb_failed = RC_HB_FAILED,
  hb_not_registered = RC_HB_NOT_REGISTERED,
};

namespace detail {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "splink"; }
  std::string message(int rc) const override {
    const char* text = describe(rc);
    if (text) return text;
    return "unknown splink return code " + std::to_string(rc);
  }

 private:
  // What the code means and what the caller should do, as splink.h says.
  static const char* describe(int rc) noexcept {
    switch (rc) {
      case RC_SUCCESS:
        return "success";
      case RC_INVALID_HANDLE:
        return "invalid handle: bad, closed or another process's handle; do not retry, open a "
               "handle";
      case RC_TIMEOUT:
        return "timed out: the relay service was not ready, the lock file was busy or the "
               "service did not answer; retry later, once the relay service is up";
      case RC_OPEN_FAILED:
        return "open failed: node above 15, node not ready or no free handle; retry when the "
               "node is ready or a handle was closed";
      case RC_CLOSE_FAILED:
        return "close failed: the relay service was not ready or the lock file was busy; the "
               "handle is still open, retry later";
      case RC_ALREADY_WAITING:
        return "already waiting: another event wait runs on this handle; do not start a "
               "second one";
      case RC_NOT_REGISTERED:
        return "not registered: the handle is not registered for events; nothing to undo";
      case RC_SYSTEM_ERROR:
        return "system error: segment unavailable, node unusable, lock busy in an event call, "
               "or the relay service left data the library refuses; check the relay service";
      case RC_INVALID_BUFFER:
        return "invalid buffer: bad buffer, size or request length, or a reply or event too "
               "long for the handle's buffer; fix the call or open with a larger buffer";
      case RC_DEREGISTERED:
        return "deregistered: the event registration was withdrawn; stop waiting";
      case RC_ALREADY_OPEN:
        return "already open: this process already holds a handle on the node; use that "
               "handle";
      case RC_HB_ALREADY_REGISTERED:
        return "heartbeat already registered: a heartbeat runs on the handle, or a failed one "
               "was not deregistered";
      case RC_HB_FAILED:
        return "heartbeat failed: an exchange failed or the SP answered with a nonzero "
               "status; deregister, then register again";
      case RC_HB_NOT_REGISTERED:
        return "heartbeat not registered: no heartbeat runs on the handle";
      default:
        return nullptr;
    }
  }
};

}  // namespace detail

/**
 * The category of splink's codes: name() is "splink", message() says what a
 * code means and what to do about it. Never blocks.
 */
inline const std::error_category& category() noexcept {
  static const detail::Category the_category;
  return the_category;
}

/** An error_code in category(); found by ADL, so `std::error_code e = errc::timeout;` works. */
inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), category()};
}

}  // namespace splink

template <>
struct std::is_error_code_enum<splink::errc> : std::true_type {};

namespace splink {

/* ------------------------------------------------------------------------ */
/* Result<T>.                                                                */
/* ------------------------------------------------------------------------ */

/**
 * A value or the error_code of a failure. Converts to true when it holds a
 * value; `*` and `->` reach the value (only then); value() throws
 * std::system_error on a failure; error() is the failure's code (an empty
 * code on success).
 */
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : value_(std::move(value)) {}
  /** A failure; @p error must not be the zero (success) code. */
  Result(std::error_code error) : error_(error) {}
  Result(errc error) : error_(make_error_code(error)) {}

  explicit operator bool() const noexcept { return value_.has_value(); }
  bool has_value() const noexcept { return value_.has_value(); }

  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  T* operator->() noexcept { return &*value_; }
  const T* operator->() const noexcept { return &*value_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }

  std::error_code error() const noexcept { return error_; }

 private:
  void check() const {
    if (!value_) throw std::system_error(error_);
  }

  std::optional<T> value_;
  std::error_code error_;
};

/** Success, or the error_code of a failure. */
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() noexcept = default;
  /** A failure; @p error must not be the zero (success) code. */
  Result(std::error_code error) noexcept : error_(error) {}
  Result(errc error) noexcept : error_(make_error_code(error)) {}

  explicit operator bool() const noexcept { return !error_; }
  bool has_value() const noexcept { return !error_; }
  void operator*() const noexcept {}
  /** Throws std::system_error on a failure. */
  void value() const {
    if (error_) throw std::system_error(error_);
  }
  std::error_code error() const noexcept { return error_; }

 private:
  std::error_code error_;
};

namespace detail {

inline std::error_code code_of(int rc) noexcept { return {rc, category()}; }
inline Result<void> result_of(int rc) noexcept {
  if (rc == RC_SUCCESS) return {};
  return code_of(rc);
}

inline constexpr std::size_t kHeaderSize = 6;

inline std::size_t declared_length(std::span<const std::uint8_t> header) noexcept {
  return kHeaderSize + header[1] + (std::size_t{header[2]} | std::size_t{header[3]} << 8);
}

}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Messages.                                                                 */
/* ------------------------------------------------------------------------ */

/**
 * A view over one SP message: the 6-byte header (Type, CommandLength,
 * DataLength little-endian, Status, reserved), then CommandLength command
 * bytes and DataLength data bytes. Requests, replies and events share it.
 * It refers to bytes it does not own.
 */
class MessageView {
 public:
  static constexpr std::size_t header_size = detail::kHeaderSize;

  /**
   * The message at the start of @p bytes; bytes past its declared length are
   * not part of it. errc::invalid_buffer when @p bytes is shorter than the
   * header or than the length the header declares. Never blocks.
   */
  static Result<MessageView> parse(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < header_size) return errc::invalid_buffer;
    std::size_t length = detail::declared_length(bytes);
    if (bytes.size() < length) return errc::invalid_buffer;
    return MessageView(bytes.first(length));
  }

  std::uint8_t type() const noexcept { return bytes_[0]; }
  std::uint8_t command_length() const noexcept { return bytes_[1]; }
  std::uint16_t data_length() const noexcept {
    return static_cast<std::uint16_t>(bytes_[2] | bytes_[3] << 8);
  }
  std::uint8_t status() const noexcept { return bytes_[4]; }
  std::uint8_t reserved() const noexcept { return bytes_[5]; }
  std::span<const std::uint8_t> command() const noexcept {
    return bytes_.subspan(header_size, command_length());
  }
  std::span<const std::uint8_t> data() const noexcept {
    return bytes_.subspan(header_size + command_length());
  }
  /** Header, command and data: 6 + CommandLength + DataLength bytes. */
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

  /**
   * Exactly the form of the library's reset event, 05 03 01 00 00 00 05 02 10
   * CODE: Type 5, CommandLength 3, DataLength 1, command 05 02 10, one data
   * byte (Status and reserved aside). A node's event with that Type and
   * command but other data is an ordinary event.
   */
  bool is_reset_event() const noexcept {
    static constexpr std::uint8_t kResetCommand[] = {5, 2, 16};
    return type() == 5 && command_length() == 3 && data_length() == 1 &&
           std::ranges::equal(command(), std::span(kResetCommand));
  }
  /** The reset code's low byte of a reset event. */
  std::optional<std::uint8_t> reset_code() const noexcept {
    if (!is_reset_event()) return std::nullopt;
    return data()[0];
  }

 private:
  explicit MessageView(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/** An SP message built from its parts, owning its bytes. */
class Message {
 public:
  /**
   * Header, @p command and @p data. errc::invalid_buffer when the command
   * has more than 255 bytes or the data more than 65535 (the header cannot
   * say so). Allocates the message; never blocks.
   */
  static Result<Message> make(std::uint8_t type, std::span<const std::uint8_t> command,
                              std::span<const std::uint8_t> data = {}, std::uint8_t status = 0) {
    if (command.size() > 0xFF || data.size() > 0xFFFF) return errc::invalid_buffer;
    Message message;
    message.bytes_.reserve(detail::kHeaderSize + command.size() + data.size());
    message.bytes_ = {type,
                      static_cast<std::uint8_t>(command.size()),
                      static_cast<std::uint8_t>(data.size() & 0xFF),
                      static_cast<std::uint8_t>(data.size() >> 8),
                      status,
                      0};
    message.bytes_.insert(message.bytes_.end(), command.begin(), command.end());
    message.bytes_.insert(message.bytes_.end(), data.begin(), data.end());
    return message;
  }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes_; }
  MessageView view() const noexcept { return *MessageView::parse(bytes_); }

 private:
  Message() = default;
  std::vector<std::uint8_t> bytes_;
};

/** One delivered event: a ring event or the node's reset event. */
class Event {
 public:
  /** The event's message (for a reset event its 10 bytes, 05 03 01 00 00 00 05 02 10 code). */
  MessageView message() const noexcept { return *MessageView::parse(bytes_); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  /** True for the reset event the library delivers after an SP reset. */
  bool is_reset() const noexcept { return message().is_reset_event(); }
  std::optional<std::uint8_t> reset_code() const noexcept { return message().reset_code(); }

  /**
   * The event at the start of @p buffer, as RegisterForEvents left it.
   * errc::system_error when its header claims more bytes than the buffer
   * holds (the relay service rewrote the slot while it was copied).
   */
  static Result<Event> from_buffer(std::span<const std::uint8_t> buffer) {
    auto view = MessageView::parse(buffer);
    if (!view) return errc::system_error;
    Event event;
    event.bytes_.assign(view->bytes().begin(), view->bytes().end());
    return event;
  }

 private:
  Event() = default;
  std::vector<std::uint8_t> bytes_;
};

/* ------------------------------------------------------------------------ */
/* Heartbeat reports.                                                        */
/* ------------------------------------------------------------------------ */

/** One heartbeat's outcome, as the library reports it (SpBeatReport). */
struct Beat {
  /** SystemDataIO's return code for the beat. */
  std::error_code result;
  /** The reply's Status byte, or -1 without a whole reply. */
  int reply_status = -1;
  /** Whether the SP answered the beat (success and Status 0). */
  bool answered() const noexcept { return !result && reply_status == 0; }
};

namespace detail {
// Hands the library's report, a C callback, to a C++ callable. An exception
// must not unwind through the library's C frames: the callable's first one
// is kept and the heartbeat deregistered from here (the library reports with
// no lock held), so the loop ends after this beat; Node::heartbeat() throws
// it once the library call has returned. The callable is not called again;
// a deregistration that did not go through is made again at the next beat.
template <class OnBeat>
struct BeatReporter {
  OnBeat& on_beat;
  int handle;
  std::exception_ptr thrown = nullptr;

  static void report(void* context, int rc, int reply_status) noexcept {
    auto& self = *static_cast<BeatReporter*>(context);
    if (!self.thrown) {
      try {
        self.on_beat(Beat{code_of(rc), reply_status});
        return;
      } catch (...) {
        self.thrown = std::current_exception();
      }
    }
    (void)DeRegisterForReverseHB(self.handle);
  }
};
}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Ending a blocking call from a stop request.                               */
/* ------------------------------------------------------------------------ */

/**
 * How an event wait and a heartbeat are ended, stated once for both layers
 * (the Python package keeps the same numbers; its tests read them here).
 * docs/event-wait.md gives the reasons.
 */
namespace wait_policy {
/** Pause between withdrawals that found the call not armed yet. */
inline constexpr std::chrono::milliseconds withdraw_retry{150};
/**
 * A call made only to report a pending withdrawal returns at once (after
 * the readiness look and the lock); one still running after this found
 * nothing pending and is withdrawn in turn. One pause of the access frame,
 * so that a call meeting one busy look is not withdrawn needlessly.
 */
inline constexpr std::chrono::milliseconds consume_grace{1000};
/** Consuming calls made at most before a withdrawal is left pending. */
inline constexpr int consume_rounds = 3;
/**
 * Refused events in a row (RC_SYSTEM_ERROR, RC_INVALID_BUFFER: each took
 * one ring event) that end a watch: a whole ring of them is passed over,
 * one more means the node or the relay service is broken.
 */
inline constexpr int refused_in_a_row = SPLINK_RING_SLOTS + 1;
}  // namespace wait_policy

namespace detail {

inline constexpr auto kWithdrawRetry = wait_policy::withdraw_retry;
inline constexpr auto kConsumeGrace = wait_policy::consume_grace;

// One blocking library call (RegisterForEvents or RegisterForReverseHB) and
// the withdrawals that end it. A withdrawal that finds nothing registered
// meets a call that has not armed yet: it is made again, every 150 ms on a
// thread of its own, until the call has returned. Every withdrawal ends
// before the object is gone.
class CallStop {
 public:
  CallStop(int handle, int (*withdraw)(int), int not_armed) noexcept
      : handle_(handle), withdraw_(withdraw), not_armed_(not_armed) {}
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;
  ~CallStop() { join(); }

  // Before the call: false when a stop came first (make no call).
  bool enter() {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    phase_ = Phase::in_call;
    return true;
  }
  // Before a call that is expected to return at once: it is withdrawn if it
  // still runs after the grace period.
  void enter_guarded() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    phase_ = Phase::in_call;
    start_retries(kConsumeGrace);
  }
  // Right after the call returned.
  void leave() {
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::returned;
    }
    returned_.notify_all();
  }
  // The stop callback: withdraws once at once, then again until the call
  // returned while nothing was registered yet.
  void on_stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (phase_ != Phase::in_call) return;
    }
    if (attempt()) return;
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::returned || retrier_.joinable()) return;
    if (!start_retries(kWithdrawRetry)) {
      lock.unlock();
      retry(kWithdrawRetry);  // no thread to be had: retry on the stopping thread
    }
  }
  // After the stop callback is gone: waits for the retries to end.
  void join() {
    if (retrier_.joinable()) retrier_.join();
  }
  // How many of the withdrawals that succeeded are left pending once the
  // call returned `rc`. A call that returned RC_DEREGISTERED reported the
  // withdrawal, whichever side of the return this object counted it on (the
  // count is taken after DeregisterForEvents returns, which may be after the
  // call it withdrew has returned): nothing is left. Otherwise one made
  // during the call, and each made after it, is left.
  int left_pending(int rc) const {
    std::lock_guard lock(mutex_);
    if (rc == RC_DEREGISTERED) return 0;
    return withdrawn_after_ + (withdrawn_during_ > 0 ? 1 : 0);
  }

 private:
  enum class Phase { before, in_call, returned };

  // Called with the mutex held.
  bool start_retries(std::chrono::milliseconds first_pause) noexcept {
    try {
      retrier_ = std::thread([this, first_pause] { retry(first_pause); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // One withdrawal; true when no further one is needed or can help.
  bool attempt() noexcept {
    int rc = withdraw_(handle_);
    std::lock_guard lock(mutex_);
    if (rc == RC_SUCCESS) {
      ++(phase_ == Phase::returned ? withdrawn_after_ : withdrawn_during_);
      return true;
    }
    // Not armed yet, or the relay service busy or not ready: try again.
    return rc != not_armed_ && rc != RC_TIMEOUT && rc != RC_SYSTEM_ERROR;
  }

  void retry(std::chrono::milliseconds pause) noexcept {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (returned_.wait_for(lock, pause, [this] { return phase_ == Phase::returned; })) return;
      }
      if (attempt()) return;
      pause = kWithdrawRetry;
    }
  }

  const int handle_;
  int (*const withdraw_)(int);
  const int not_armed_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  Phase phase_ = Phase::before;
  bool stop_ = false;
  int withdrawn_during_ = 0;
  int withdrawn_after_ = 0;
  std::thread retrier_;
};

// Clears a flag of the Node when a call leaves, whichever way.
class Claim {
 public:
  explicit Claim(std::atomic<bool>& flag) noexcept
      : flag_(flag), won_(!flag.exchange(true, std::memory_order_acq_rel)) {}
  ~Claim() {
    if (!won_) return;
    flag_.store(false, std::memory_order_release);
    flag_.notify_all();  // a close() may wait for the call to leave
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool won() const noexcept { return won_; }

 private:
  std::atomic<bool>& flag_;
  bool won_;
};

// What close() needs to end the Node's event wait and heartbeat: the calls
// in progress, each attached while it runs. The mutex is held while close()
// withdraws them, so a call cannot leave (and its CallStop go) meanwhile.
class Closer {
 public:
  // Attaches @p call to @p slot; a close that began first stops it at once.
  void attach(CallStop*& slot, CallStop& call) noexcept {
    std::lock_guard lock(mutex_);
    slot = &call;
    if (closing_) call.on_stop();
  }
  void detach(CallStop*& slot) noexcept {
    std::lock_guard lock(mutex_);
    slot = nullptr;
  }
  // Stops the attached calls and every call attached until reopen().
  void stop_all() noexcept {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (CallStop* call : {event_call, beat_call})
      if (call) call->on_stop();
  }
  // After a close that failed: the Node's calls may run again.
  void reopen() noexcept {
    std::lock_guard lock(mutex_);
    closing_ = false;
  }
  bool closing() const noexcept {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  CallStop* event_call = nullptr;
  CallStop* beat_call = nullptr;

 private:
  mutable std::mutex mutex_;
  bool closing_ = false;
};

// Attaches a call to the Node's Closer for as long as it is in scope.
class Attachment {
 public:
  Attachment(Closer& closer, CallStop*& slot, CallStop& call) noexcept
      : closer_(closer), slot_(slot) {
    closer_.attach(slot_, call);
  }
  ~Attachment() { closer_.detach(slot_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Closer& closer_;
  CallStop*& slot_;
};

}  // namespace detail

/* ------------------------------------------------------------------------ */
/* SIGUSR1.                                                                  */
/* ------------------------------------------------------------------------ */

namespace detail {
// The handler ignore_service_wakeups() installs: a wake-up aimed at the wrong
// process, passed over. Touches nothing, so it is async-signal-safe.
inline void pass_over_wakeup(int) noexcept {}
}  // namespace detail

/**
 * Installs a SIGUSR1 handler that does nothing, when SIGUSR1 is at its
 * default action, which ends the process; a handler the program installed,
 * or SIG_IGN, is left as it is. SIGUSR1 is how every exchange wakes the
 * relay service, and the segment is world-writable: any local user can name
 * another client as the service, and that client's default action would end
 * it (perhaps while it holds the lock file). A handler rather than SIG_IGN:
 * exec resets a handler to the default action, so the programs this one
 * starts get SIGUSR1 as usual, where an ignored SIGUSR1 would be inherited
 * (a shell could not trap it). It is installed with SA_RESTART, so a stray
 * SIGUSR1 interrupts only the calls that never restart (the library resumes
 * its sleeps itself). Call it once, early in main() and before other
 * threads install signal handlers (the look and the change are two steps).
 *
 * It changes process-wide state, the disposition of SIGUSR1 for every
 * thread; the library itself installs nothing. Returns true when it
 * installed its handler, false when it left the disposition alone. Never
 * blocks.
 */
inline bool ignore_service_wakeups() noexcept {
  struct sigaction current {};
  if (sigaction(SIGUSR1, nullptr, &current) != 0) return false;
  bool default_action = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
  if (!default_action) return false;
  struct sigaction pass_over {};
  pass_over.sa_handler = detail::pass_over_wakeup;
  pass_over.sa_flags = SA_RESTART;
  sigemptyset(&pass_over.sa_mask);
  return sigaction(SIGUSR1, &pass_over, nullptr) == 0;
}

/* ------------------------------------------------------------------------ */
/* Nodes.                                                                    */
/* ------------------------------------------------------------------------ */

/**
 * How many SP nodes the relay service has found (SpCount, 0 included), by
 * the node-count query of OpenSPDriverNode. Never blocks and takes no lock.
 * errc::system_error when the segment cannot be attached.
 */
inline Result<int> node_count() noexcept {
  int count = 0;
  int rc = OpenSPDriverNode(nullptr, 1, 0, &count, 0);
  if (rc != RC_SUCCESS) return detail::code_of(rc);
  return count;
}

/**
 * One open handle on an SP node, closed by its destructor. Move-only; a
 * moved-from Node is closed, except after a move assignment whose close of
 * the target's own handle failed: the source then holds that handle (see
 * operator=). See the file comment for which calls may run at the same time
 * on one Node.
 */
class Node {
 public:
  /** Bytes SystemDataIO may write whatever the segment says: the exchange area's reply bytes. */
  static constexpr std::size_t max_reply_size = SPLINK_MAX_REPLY_LENGTH;
  /** Bytes RegisterForEvents may write whatever the segment says: one ring slot. */
  static constexpr std::size_t max_event_size = SPLINK_RING_SLOT_SIZE;

  /**
   * Opens a handle on @p node (0 to 15) with a buffer of @p buffer_kb KB (1
   * to 32) through OpenSPDriverNode. Blocks until the relay service and the
   * node are ready and the lock is taken: at most about 134 s. Errors as
   * OpenSPDriverNode: open_failed, timeout, already_open, invalid_buffer,
   * system_error.
   */
  static Result<Node> open(int node, int buffer_kb = 4) noexcept {
    int handle = 0;
    int rc = OpenSPDriverNode(&handle, buffer_kb, node, nullptr, 0);
    if (rc != RC_SUCCESS) return detail::code_of(rc);
    return Node(handle, node, static_cast<std::size_t>(buffer_kb) * 1024);
  }

  Node(Node&& other) noexcept
      : handle_(std::exchange(other.handle_, 0)),
        node_(std::exchange(other.node_, -1)),
        buffer_size_(std::exchange(other.buffer_size_, 0)),
        close_failed_(std::exchange(other.close_failed_, false)),
        kept_(std::move(other.kept_)) {
    other.kept_.clear();
  }
  /**
   * Closes this Node's handle first (its code is lost: call close() first to
   * see it), then takes @p other's handle. When that close fails
   * (close_failed, system_error) the handle is still open: it goes to
   * @p other instead of being lost, so @p other is then not closed but holds
   * it; its close() tries again (its destructor does not: see ~Node()).
   */
  Node& operator=(Node&& other) noexcept {
    if (this != &other) {
      if (is_open()) (void)close();
      swap_handles(other);
    }
    return *this;
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  /**
   * Closes the handle if it is still open and no close of it has failed;
   * blocks as close(). After a failed close (close_failed, system_error:
   * the relay service not ready, the lock not free) a second try here would
   * block as long again for what most likely fails the same way, so the
   * handle is left to an explicit close() or to recover.
   */
  ~Node() {
    if (is_open() && !close_failed_) (void)close();
  }

  /**
   * CloseSPDriver. Blocks up to 45 s for readiness and 44 s for the lock.
   * On success (or invalid_handle: the handle was already gone) the Node is
   * closed; on close_failed or system_error it stays open, to be closed
   * again later by close() (the destructor does not try again). A closed Node gets
   * errc::invalid_handle without the region being touched. An event wait or
   * heartbeat running on another thread is ended first, as a stop request
   * ends it, and close() waits until it has returned (a wait: within one
   * look after its withdrawal; a heartbeat: its 5 s pause or its beat).
   */
  Result<void> close() noexcept {
    if (!is_open()) return errc::invalid_handle;
    end_calls();
    int rc = CloseSPDriver(handle_);
    if (rc == RC_SUCCESS || rc == RC_INVALID_HANDLE) {
      handle_ = 0;
      node_ = -1;
      close_failed_ = false;
    } else {
      close_failed_ = true;
      closer_.reopen();
    }
    return detail::result_of(rc);
  }

  /** The library's handle, 1 to 255; 0 once closed. */
  int handle() const noexcept { return handle_; }
  /** The node, 0 to 15; -1 once closed. */
  int node() const noexcept { return node_; }
  /** The buffer size given to the open, in bytes (buffer_kb * 1024). */
  std::size_t buffer_size() const noexcept { return buffer_size_; }
  bool is_open() const noexcept { return handle_ != 0; }
  /** The least buffer send(request, buffer) takes: max(buffer_size(), 4262). */
  std::size_t reply_buffer_size() const noexcept { return std::max(buffer_size_, max_reply_size); }
  /** The buffer next_event() hands the library: max(buffer_size(), 256). */
  std::size_t event_buffer_size() const noexcept { return std::max(buffer_size_, max_event_size); }

  /**
   * Sends @p request (its first 6 + CommandLength + DataLength bytes) with
   * SystemDataIO and returns the reply, sized from its header. Allocates
   * the reply buffer. Blocks as SystemDataIO: usually one round trip to
   * the relay service, at worst about an hour (five attempts of up to 450 s,
   * each after waits for readiness and the lock). May run beside
   * next_event() and heartbeat().
   * errc::invalid_buffer (nothing sent) for a request shorter than its
   * header says or longer than 4095 bytes, or for a reply too long for the
   * handle's buffer (the SP did carry the request out); errc::system_error
   * when the reply's header claims more than the library can have copied;
   * otherwise SystemDataIO's codes.
   */
  Result<std::vector<std::uint8_t>> send(std::span<const std::uint8_t> request) const {
    auto message = MessageView::parse(request);
    if (!message) return message.error();
    std::vector<std::uint8_t> buffer(std::max(reply_buffer_size(), message->size()));
    auto length = send(request, buffer);
    if (!length) return length.error();
    buffer.resize(*length);
    return buffer;
  }

  /**
   * As send(request), into @p buffer, allocating nothing; returns the reply's
   * length (its header's 6 + CommandLength + DataLength) at the start of
   * @p buffer. @p request may be the start of @p buffer. The library writes
   * up to the segment's BufferSize word, which any local process may raise,
   * and never more than 4262 bytes: so @p buffer must hold at least
   * reply_buffer_size() bytes (and the request), else errc::invalid_buffer
   * and nothing is sent. After errc::invalid_buffer for a reply too long for
   * the handle's buffer, the buffer holds its first buffer_size() bytes.
   * Blocks as send(request).
   */
  Result<std::size_t> send(std::span<const std::uint8_t> request,
                           std::span<std::uint8_t> buffer) const noexcept {
    if (!is_open()) return errc::invalid_handle;
    auto message = MessageView::parse(request);
    if (!message) return message.error();
    if (buffer.size() < reply_buffer_size() || buffer.size() < message->size())
      return errc::invalid_buffer;
    if (request.data() != buffer.data())
      std::memmove(buffer.data(), request.data(), message->size());
    int rc = SystemDataIO(handle_, buffer.data(), 0);
    if (rc != RC_SUCCESS) return detail::code_of(rc);
    // The reply's header comes from the relay service: it may claim more
    // than the at most 4262 bytes the library copied.
    std::size_t length = detail::declared_length(buffer);
    if (length > std::min(buffer.size(), max_reply_size)) return errc::system_error;
    return length;
  }

  /**
   * Waits for the node's next event with RegisterForEvents and returns it
   * (a ring event, or the reset event: Event::is_reset()). Events whose
   * command bytes match one of @p filters (each compared over the event's
   * CommandLength bytes, as RegisterForEvents does) are passed over.
   *
   * Blocks without limit until an event comes (the library looks every 3 s)
   * or @p stop is requested. A stop request withdraws the registration with
   * DeregisterForEvents from the stop_callback, on the requesting thread;
   * that withdrawal itself may block up to 45 s for readiness and 44 s for
   * the lock (usually well under a millisecond). If the call has not armed
   * yet, the withdrawal is made again every 150 ms on a thread of its own
   * until the call returns. The wait then returns errc::deregistered within
   * one look (3 s) of its withdrawal. A stop that comes before the call
   * gives errc::deregistered at once, without touching the region; an event
   * delivered as the stop came is returned. Before returning, a withdrawal
   * the call did not report is consumed by one more RegisterForEvents call
   * (which returns at once), so that the next wait on the handle number is
   * not ended at once; an event that call delivers instead is kept and
   * returned by the next next_event(), at once.
   *
   * One wait per Node at a time: a second call while one runs gets
   * errc::already_waiting without touching the region. May run beside
   * send() and heartbeat(). Allocates the event and its buffer.
   *
   * close() on another thread ends the wait as a stop request does.
   *
   * Errors: deregistered (stopped or closed, or withdrawn by another caller,
   * or a withdrawal an earlier owner of the handle number left unreported);
   * invalid_buffer (a filter holding a zero byte, more than 32767 filters,
   * or an event too long for the buffer: it was taken, wait again);
   * system_error (also a malformed ring event: it was taken, wait again);
   * timeout; invalid_handle; already_waiting.
   */
  Result<Event> next_event(std::stop_token stop = {}, std::span<const std::string> filters = {}) {
    detail::Claim claim(waiting_);
    if (!claim.won()) return errc::already_waiting;
    return next_event_claimed(stop, filters);
  }

  /**
   * Calls next_event() until @p on_event returns false (success), @p stop is
   * requested or close() runs (success), or the wait fails. Each event is
   * handed to @p on_event, a callable taking `const Event&` and returning
   * bool, on the calling thread. As Node.events() does in Python:
   *
   * - a first wait that returns errc::deregistered met a withdrawal an
   *   earlier owner of the handle number left unreported: it registered
   *   afresh and the watch goes on; a later one (withdrawn by another
   *   caller) ends the watch with errc::deregistered;
   * - errc::system_error and errc::invalid_buffer each took one refused
   *   event (malformed, too long): the watch goes on, until
   *   wait_policy::refused_in_a_row of them come in a row, which it returns;
   * - any other code ends the watch with that code;
   * - at its end, the registration is withdrawn (DeregisterForEvents) and
   *   that withdrawal consumed, so that the handle keeps no registration
   *   and nothing pending: events that come between two watches are not
   *   delivered (a caller that wants them calls next_event() instead).
   *
   * Blocks as next_event() does, for as long as the watch runs. One wait
   * per Node: errc::already_waiting beside a next_event() or another watch.
   * @p on_event must not close the Node (close() waits for the watch to
   * end): it returns false instead, and the caller closes after the watch.
   */
  template <class OnEvent>
  Result<void> watch(std::stop_token stop, OnEvent&& on_event,
                     std::span<const std::string> filters = {}) {
    return watch(
        stop, on_event, [](std::error_code) noexcept {}, filters);
  }

  /**
   * watch(), also telling each refused event it passes over: @p on_refused,
   * a callable taking std::error_code (errc::system_error or
   * errc::invalid_buffer), is called on the calling thread for each of them
   * but the one that ends the watch, which the watch returns.
   */
  template <class OnEvent, class OnRefused>
  requires std::is_invocable_v<OnRefused&, std::error_code> Result<void> watch(
      std::stop_token stop, OnEvent&& on_event, OnRefused&& on_refused,
      std::span<const std::string> filters = {}) {
    detail::Claim claim(waiting_);
    if (!claim.won()) return errc::already_waiting;
    Result<void> result = watch_claimed(stop, on_event, on_refused, filters);
    if (!stop.stop_requested() && !closer_.closing()) end_registration();
    return result;
  }

 private:
  Result<Event> next_event_claimed(std::stop_token stop, std::span<const std::string> filters) {
    if (!kept_.empty()) {
      auto kept = Event::from_buffer(kept_);
      kept_.clear();
      return kept;
    }
    if (!is_open()) return errc::invalid_handle;
    if (filters.size() > INT16_MAX) return errc::invalid_buffer;
    std::vector<const char*> pointers;
    pointers.reserve(filters.size());
    for (const std::string& filter : filters) {
      if (filter.find('\0') != std::string::npos) return errc::invalid_buffer;
      pointers.push_back(filter.c_str());
    }
    std::vector<std::uint8_t> buffer(event_buffer_size());
    int rc = RC_SUCCESS;
    int pending = 0;
    {
      detail::CallStop call(handle_, DeregisterForEvents, RC_NOT_REGISTERED);
      {
        detail::Attachment attached(closer_, closer_.event_call, call);
        std::stop_callback on_stop(stop, [&call]() noexcept { call.on_stop(); });
        if (!call.enter()) return errc::deregistered;
        rc = wait_once(buffer, pointers);
        call.leave();
      }
      call.join();
      // Each withdrawal that succeeded leaves one pending until a call
      // reports it; this call reported it if it returned RC_DEREGISTERED.
      pending = call.left_pending(rc);
    }
    if (pending > 0) consume_withdrawal();
    if (rc != RC_SUCCESS) return detail::code_of(rc);
    return Event::from_buffer(buffer);
  }

  template <class OnEvent, class OnRefused>
  Result<void> watch_claimed(std::stop_token stop, OnEvent& on_event, OnRefused& on_refused,
                             std::span<const std::string> filters) {
    int refused = 0;
    for (bool first = true;; first = false) {
      auto event = next_event_claimed(stop, filters);
      if (event) {
        refused = 0;
        if (!on_event(std::as_const(*event))) return {};
        continue;
      }
      std::error_code error = event.error();
      if (error == errc::deregistered) {
        if (stop.stop_requested() || closer_.closing()) return {};
        if (first) continue;
        return error;
      }
      bool refused_event = error == errc::system_error || error == errc::invalid_buffer;
      if (refused_event && ++refused < wait_policy::refused_in_a_row) {
        on_refused(error);
        continue;
      }
      return error;
    }
  }

  // Withdraws a registration no call waits on, and consumes that withdrawal.
  void end_registration() {
    if (!is_open()) return;
    if (DeregisterForEvents(handle_) == RC_SUCCESS) consume_withdrawal();
  }

 public:
  /**
   * Runs the reverse heartbeat (RegisterForReverseHB) on the calling thread
   * until @p stop is requested or close() runs (success) or a beat fails
   * (errc::hb_failed; the mark the failure leaves is cleared with
   * DeRegisterForReverseHB first, so heartbeat() may be called again). A
   * stop request calls DeRegisterForReverseHB from the stop_callback, on
   * the requesting thread (up to 45 s for readiness and 44 s for the lock),
   * and again every 150 ms while the heartbeat has not registered yet; the
   * loop then returns after its 5 s pause or once the beat in progress has
   * returned (that beat's exchange budget). A stop before the call gives
   * success at once, without touching the region. Success also when another
   * caller deregistered it.
   *
   * A mark the library reports as already set (errc::hb_already_registered)
   * cannot be one of this Node's, since one heartbeat per Node runs at a
   * time: it is the mark of an earlier heartbeat on the handle number that
   * failed and was never deregistered. It is cleared with
   * DeRegisterForReverseHB and the heartbeat started once more, as the
   * Python package does.
   *
   * Blocks as long as the heartbeat runs: before it starts up to 45 s for
   * readiness and 44 s for the lock. One heartbeat per Node at a time: a
   * second call while one runs gets errc::hb_already_registered without
   * touching the region. May run beside send() and next_event().
   * Errors: hb_failed; hb_already_registered (the mark came back after it
   * was cleared: another caller set it); timeout; invalid_handle;
   * system_error.
   */
  Result<void> heartbeat(std::stop_token stop) {
    return heartbeat(stop, [](const Beat&) noexcept {});
  }

  /**
   * heartbeat(), reporting each beat as it happens
   * (RegisterForReverseHBReport): @p on_beat is called with a Beat on the
   * calling thread right after every beat's exchange returns, the last one
   * included. It should return quickly, since the next beat waits for it,
   * and must not call heartbeat() or close() on this Node. An exception it
   * throws does not pass through the library: it ends the heartbeat (the
   * mark is cleared after that beat, and @p on_beat is not called again)
   * and heartbeat() throws it once the library call has returned, whatever
   * that call returned.
   */
  template <class OnBeat>
  requires std::is_invocable_v<OnBeat&, const Beat&> Result<void> heartbeat(std::stop_token stop,
                                                                            OnBeat&& on_beat) {
    detail::Claim claim(beating_);
    if (!claim.won()) return errc::hb_already_registered;
    if (!is_open()) return errc::invalid_handle;
    detail::BeatReporter<std::remove_reference_t<OnBeat>> reporter{on_beat, handle_};
    std::optional<int> rc = beat_until_stopped(stop, reporter);
    if (rc == RC_HB_ALREADY_REGISTERED) {
      (void)DeRegisterForReverseHB(handle_);
      rc = beat_until_stopped(stop, reporter);
    }
    if (!rc) return {};
    if (*rc == RC_HB_FAILED) (void)DeRegisterForReverseHB(handle_);
    if (reporter.thrown) std::rethrow_exception(reporter.thrown);
    return detail::result_of(*rc);
  }

 private:
  Node(int handle, int node, std::size_t buffer_size) noexcept
      : handle_(handle), node_(node), buffer_size_(buffer_size) {}

  // Swaps the handles and what belongs to them (buffer size, kept event);
  // @p other ends as a moved-from Node unless it received an open handle.
  void swap_handles(Node& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(node_, other.node_);
    std::swap(buffer_size_, other.buffer_size_);
    std::swap(close_failed_, other.close_failed_);
    std::swap(kept_, other.kept_);
    if (other.is_open()) return;
    other.buffer_size_ = 0;
    other.kept_.clear();
  }

  // One RegisterForReverseHB call and the withdrawals a stop makes; nothing
  // when the stop came before the call.
  template <class Reporter>
  std::optional<int> beat_until_stopped(std::stop_token stop, Reporter& reporter) {
    detail::CallStop call(handle_, DeRegisterForReverseHB, RC_HB_NOT_REGISTERED);
    int rc = RC_SUCCESS;
    {
      detail::Attachment attached(closer_, closer_.beat_call, call);
      std::stop_callback on_stop(stop, [&call]() noexcept { call.on_stop(); });
      if (!call.enter()) return std::nullopt;
      rc = RegisterForReverseHBReport(handle_, &Reporter::report, &reporter);
      call.leave();
    }
    call.join();
    return rc;
  }

  // Stops the event wait and the heartbeat running on other threads and
  // waits until both have left.
  void end_calls() noexcept {
    closer_.stop_all();
    waiting_.wait(true, std::memory_order_acquire);
    beating_.wait(true, std::memory_order_acquire);
  }

  int wait_once(std::vector<std::uint8_t>& buffer, const std::vector<const char*>& filters) {
    return RegisterForEvents(handle_, buffer.data(), static_cast<std::int16_t>(filters.size()),
                             filters.empty() ? nullptr : filters.data());
  }

  // A withdrawal is pending on the handle: one more call reports it and
  // returns at once. That call is itself withdrawn if it does wait after
  // all (nothing was pending), and an event it delivers is kept.
  void consume_withdrawal() {
    std::vector<std::uint8_t> buffer(event_buffer_size());
    for (int round = 0; round < wait_policy::consume_rounds; ++round) {
      detail::CallStop call(handle_, DeregisterForEvents, RC_NOT_REGISTERED);
      call.enter_guarded();
      int rc = wait_once(buffer, {});
      call.leave();
      call.join();
      if (rc == RC_SUCCESS && kept_.empty()) {
        if (auto event = Event::from_buffer(buffer))
          kept_.assign(event->bytes().begin(), event->bytes().end());
      }
      bool reported = rc == RC_DEREGISTERED || rc == RC_SUCCESS || rc == RC_INVALID_BUFFER ||
                      rc == RC_SYSTEM_ERROR;
      int pending = call.left_pending(rc);
      // Not reported: the call could not run (not ready, lock busy); give up.
      if (!reported || pending == 0) return;
    }
  }

  int handle_ = 0;
  int node_ = -1;
  std::size_t buffer_size_ = 0;
  bool close_failed_ = false;  // a close of this handle failed: ~Node() leaves it
  std::atomic<bool> waiting_{false};
  std::atomic<bool> beating_{false};
  detail::Closer closer_;           // not moved: moves never overlap a call
  std::vector<std::uint8_t> kept_;  // an event a consuming call delivered; empty: none
};

}  // namespace splink

#endif /* SPLINK_HPP */
