// libFuzzer entry point: fills the fake region from the input, then runs the
// input's script of library operations and relay actions on the fake
// platform, checking after every operation what the library may not do.
// See README.md for the input format and the list of checks.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_platform.h"
#include "fuzz_relay.h"
#include "guarded_buffer.h"
#include "region_audit.h"
#include "script.h"

namespace splink::fuzz {

namespace {

constexpr int kDefaultBudget = 200;               // pauses before an operation's waits are ended
constexpr int kReadinessOffAfter = 64;            // further pauses before readiness is driven off
constexpr int kMustEndWithin = 2048;              // further pauses before the op counts as hung
constexpr int64_t kLongestPauseUs = 5 * 1000000;  // the exchange's busy pause, the beat
// The most bytes each call writes into its caller's buffer whatever the
// segment holds: a buffer of at least that size is safe against any content.
constexpr size_t kMostReplyBytes = SPLINK_MAX_REPLY_LENGTH;
constexpr size_t kMostEventBytes = SPLINK_RING_SLOT_SIZE;
constexpr uint8_t kBufferPattern = 0xA5;
constexpr int kOutSentinel = 0x5A5A5A5A;
constexpr size_t kMaxRequestBytes = 255;
constexpr size_t kMaxFilterBytes = 32;
constexpr size_t kMaxCksumCount = 4096;
constexpr size_t kLogsKept = 256;
constexpr size_t kMaxOpened = 32;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  std::fprintf(stderr, "fuzz check failed: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  __builtin_trap();
}

bool usable(int32_t handle) { return handle >= 1 && handle <= SPLINK_MAX_HANDLE; }

// SIGUSR1 may go only to another process that has the segment attached, as
// the fake's /proc tells it: not the caller or one of its threads, not a
// process gone or without the segment, and nobody while /proc cannot be
// read. A thread's id names its process, which kill() reaches.
void check_signal_target(int pid) {
  const fake::World& w = fake::world();
  if (pid <= 0) fail("kill was asked to signal pid %d", pid);
  if (pid == w.pid) fail("kill was asked to signal the calling process %d", pid);
  if (!w.proc_readable) fail("kill was asked to signal %d while /proc could not be read", pid);
  int process = pid;
  if (auto thread = w.thread_groups.find(pid); thread != w.thread_groups.end())
    process = thread->second;
  if (process == w.pid) fail("kill was asked to signal %d, a thread of the caller", pid);
  if (!w.segment_holders.count(process))
    fail("kill was asked to signal %d, whose process has not the segment attached", pid);
}

void trim_logs() {
  fake::World& w = fake::world();
  if (w.trace.size() > kLogsKept) w.trace.clear();
  if (w.pauses_us.size() > kLogsKept) w.pauses_us.clear();
  if (w.syslog.size() > kLogsKept) w.syslog.clear();
  if (w.stdout_lines.size() > kLogsKept) w.stdout_lines.clear();
}

// Index of the last byte of `buffer` or its slack that differs from
// `before`, plus one.
size_t written_extent(const GuardedBuffer& buffer, const std::vector<uint8_t>& before) {
  constexpr size_t kStep = 256;
  size_t end = buffer.span();
  while (end > 0) {
    size_t begin = end > kStep ? end - kStep : 0;
    if (std::memcmp(buffer.data() + begin, before.data() + begin, end - begin) != 0) break;
    end = begin;
  }
  while (end > 0 && buffer.data()[end - 1] == before[end - 1]) --end;
  return end;
}

// The size of the caller's buffer, from the flags byte (see script.h).
size_t read_caller_buffer_size(uint8_t flags, ScriptReader& s) {
  if (flags & kExactCallerBuffer) {
    int32_t size = s.value();
    if (size < kMinCallerBuffer || size > kMaxCallerBuffer) {
      uint32_t range = static_cast<uint32_t>(kMaxCallerBuffer - kMinCallerBuffer + 1);
      size = kMinCallerBuffer + static_cast<int32_t>(static_cast<uint32_t>(size) % range);
    }
    return static_cast<size_t>(size);
  }
  int kb = (flags >> kCallerBufferKbShift) & (SPLINK_MAX_BUFFER_KB - 1);
  return static_cast<size_t>(kb == 0 ? SPLINK_MAX_BUFFER_KB : kb) * 1024;
}

// A caller buffer of `size` bytes. Its trailing guard lies at `most_written`
// when the buffer is smaller: the library may write up to there into a small
// buffer when BufferSize says the buffer is larger, and never past it.
std::unique_ptr<GuardedBuffer> caller_buffer(size_t size, size_t most_written) {
  size_t slack = size < most_written ? most_written - size : 0;
  return std::make_unique<GuardedBuffer>(size, kBufferPattern, slack);
}

std::vector<uint8_t> contents(const GuardedBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.span()};
}

// An int the library may store through, with guards and a sentinel.
struct OutInt {
  GuardedBuffer storage{sizeof(int)};
  OutInt() { *ptr() = kOutSentinel; }
  int* ptr() { return reinterpret_cast<int*>(storage.data()); }
  bool written() { return *ptr() != kOutSentinel; }
};

class Harness {
 public:
  Harness() : relay_(audit_) {}
  void run(const uint8_t* data, size_t size);
  void on_pause();

 private:
  void step(ScriptReader& s);
  void begin_op(const OpContext& op);
  void end_op(int rc, int handed_out);
  void check_world();

  int read_handle(ScriptReader& s);
  int read_pid(ScriptReader& s);

  void open(ScriptReader& s, Op which);
  void check_open(int rc, OutInt& handle, int* handle_ptr, OutInt& nodes);
  void close(ScriptReader& s);
  void data_io(ScriptReader& s);
  void register_events(ScriptReader& s);
  void handle_only(ScriptReader& s, Op which);
  void lock();
  void unlock();
  void building_block(ScriptReader& s, Op which);
  void cksum(ScriptReader& s);
  void init_reset_event();
  void world_action(ScriptReader& s);

  RegionAudit audit_;
  Relay relay_;
  std::vector<int> opened_;    // handles that opens of this script returned
  std::vector<int> held_fds_;  // lock descriptors the script holds
  int budget_ = kDefaultBudget;
  int op_pauses_ = 0;
  int segment_size_ = SPLINK_SHM_SIZE;
  // SPLINK_FUZZ_TRACE=1 prints every operation and its result, for reading
  // what an input does (run the binary on the input file).
  bool tracing_ = std::getenv("SPLINK_FUZZ_TRACE") != nullptr;
};

void Harness::run(const uint8_t* data, size_t size) {
  fake::reset();
  fake::World& w = fake::world();
  size_t region_part = std::min(size, kRegionBytes);
  if (region_part) std::memcpy(w.bytes, data, region_part);
  w.segment_exists = true;
  debug = 0;
  relay_.reset();
  opened_.clear();
  held_fds_.clear();
  budget_ = kDefaultBudget;
  segment_size_ = SPLINK_SHM_SIZE;
  fake::on_every_pause([this] { on_pause(); });
  w.on_signal = [this](int pid) {
    check_signal_target(pid);
    relay_.on_signal();
  };
  ScriptReader script(size > kRegionBytes ? data + kRegionBytes : nullptr, size - region_part);
  for (int n = 0; n < kMaxOpsPerInput && !script.done(); ++n) step(script);
  for (int fd : held_fds_) UnLockSharedMemory(fd);
  // Frees what this run allocated, so that libFuzzer sees no growth and does
  // not rerun the input to look for a leak.
  relay_.reset();
  fake::reset();
  opened_ = {};
  held_fds_ = {};
}

// Between pauses the relay acts; once the operation's budget is spent its
// waits are ended, and an operation that still does not return has hung.
void Harness::on_pause() {
  trim_logs();
  if (!audit_.running()) return relay_.on_pause(true);
  ++op_pauses_;
  if (op_pauses_ < budget_) return relay_.on_pause(true);
  relay_.on_pause(false);
  relay_.stop_waits(audit_.op());
  if (op_pauses_ >= budget_ + kReadinessOffAfter) relay_.drive_readiness_off();
  if (op_pauses_ >= budget_ + kReadinessOffAfter + kMustEndWithin)
    fail("operation did not return %d pauses after its waits were ended", op_pauses_ - budget_);
}

void Harness::begin_op(const OpContext& op) {
  op_pauses_ = 0;
  // Far enough that the fake's own limit never cuts short what the budget allows.
  int64_t most_pauses = budget_ + kReadinessOffAfter + kMustEndWithin + 1;
  fake::world().limit_us = fake::world().now_us + most_pauses * kLongestPauseUs;
  audit_.begin(op);
}

void Harness::end_op(int rc, int handed_out) {
  audit_.finish(rc, handed_out);
  if (tracing_)
    std::fprintf(stderr, "%-22s handle %-11d -> %-3d %-24s after %d pauses\n", audit_.op().name,
                 audit_.op().handle, rc, SplinkReturnCodeName(rc), op_pauses_);
  relay_.restore_readiness();
  check_world();
}

// What must hold after every operation, whatever it returned.
void Harness::check_world() {
  fake::World& w = fake::world();
  if (w.attached != 0) fail("the region was left attached %d times", w.attached);
  int held = static_cast<int>(held_fds_.size());
  if (w.lock_takes - w.lock_releases != held)
    fail("the lock was taken %d times and released %d times (the script holds %d)", w.lock_takes,
         w.lock_releases, held);
  if (w.lock_held != (held > 0 || relay_.foreign_lock()))
    fail("the lock file is %s, while the script holds %d locks and another process %d",
         w.lock_held ? "present" : "absent", held, relay_.foreign_lock() ? 1 : 0);
  for (int pid : w.signals) check_signal_target(pid);
  // The fields that follow the region in the fake's world: a write past the
  // region's end would land there.
  if (!w.segment_exists || w.segment_size != segment_size_)
    fail("the fake's segment fields changed (size %d)", w.segment_size);
  w.signals.clear();
  w.trace.clear();
  w.pauses_us.clear();
  w.syslog.clear();
  w.stdout_lines.clear();
}

int Harness::read_handle(ScriptReader& s) {
  uint8_t b = s.byte();
  if (b < 0x80) return opened_.empty() ? 1 + b % 4 : opened_[b % opened_.size()];
  if (b < 0xE0) return b - 0x80 + 1;
  if (b == kRawSelector) return s.word();
  return kHandles[(b - 0xE0) % count_of(kHandles)];
}

int Harness::read_pid(ScriptReader& s) {
  uint8_t b = s.byte();
  if (b < 0x80) return fake::world().pid;
  if (b == kRawSelector) return s.word();
  return kPids[(b - 0x80) % count_of(kPids)];
}

int32_t read_kb(ScriptReader& s) {
  uint8_t b = s.byte();
  if (b < 0xC0) return 1 + b % SPLINK_MAX_BUFFER_KB;
  if (b == kRawSelector) return s.word();
  return kBufferKBs[(b - 0xC0) % count_of(kBufferKBs)];
}

int32_t read_node(ScriptReader& s) {
  uint8_t b = s.byte();
  if (b < 0xC0) return b % SPLINK_NODE_COUNT;
  if (b == kRawSelector) return s.word();
  return kNodes[(b - 0xC0) % count_of(kNodes)];
}

int16_t read_filter_count(ScriptReader& s) {
  uint8_t b = s.byte();
  if (b < 0xF0) return static_cast<int16_t>(b % (kMaxFilters + 1));
  return kFilterCounts[(b - 0xF0) % count_of(kFilterCounts)];
}

void Harness::step(ScriptReader& s) {
  Op op = static_cast<Op>(s.byte() % kOpCount);
  switch (op) {
    case kOpenUsb:
    case kOpenNode:
    case kOpenDriver:
      return open(s, op);
    case kClose:
      return close(s);
    case kDataIO:
      return data_io(s);
    case kRegisterEvents:
      return register_events(s);
    case kDeregisterEvents:
    case kRegisterHB:
    case kDeregisterHB:
      return handle_only(s, op);
    case kLock:
      return lock();
    case kUnlock:
      return unlock();
    case kCksum:
      return cksum(s);
    case kInitReset:
      return init_reset_event();
    case kRelay: {
      int delay = s.byte();
      relay_.schedule(read_relay_command(s), delay);
      return;
    }
    case kAnswer:
      return relay_.set_answer(read_answer(s));
    case kWorld:
      return world_action(s);
    default:
      return building_block(s, op);
  }
}

void Harness::open(ScriptReader& s, Op which) {
  uint8_t flags = s.byte();
  int32_t kb = read_kb(s);
  int32_t node = which == kOpenDriver ? 0 : read_node(s);
  OutInt handle, nodes;
  int* handle_ptr = (flags & 1) ? handle.ptr() : nullptr;
  int* nodes_ptr = (flags & 2) && which != kOpenDriver ? nodes.ptr() : nullptr;
  const char* name = which == kOpenUsb    ? "OpenUsbSPDriverNode"
                     : which == kOpenNode ? "OpenSPDriverNode"
                                          : "OpenSPDriver";
  OpContext op{OpKind::open,      name, 0,
               fake::world().pid, node, static_cast<int32_t>(static_cast<uint32_t>(kb) << 10)};
  if (!handle_ptr) op.kind = OpKind::no_writes;  // the SpCount query
  begin_op(op);
  int rc;
  if (which == kOpenUsb)
    rc = OpenUsbSPDriverNode(handle_ptr, static_cast<uint32_t>(kb), static_cast<uint32_t>(node),
                             nodes_ptr, 0);
  else if (which == kOpenNode)
    rc = OpenSPDriverNode(handle_ptr, kb, node, nodes_ptr, 0);
  else
    rc = OpenSPDriver(handle_ptr, kb, 0);
  end_op(rc, rc == RC_SUCCESS && handle_ptr ? *handle_ptr : -1);
  check_open(rc, handle, handle_ptr, nodes);
}

// Values go out through the pointers only on success; handles are 1..255.
void Harness::check_open(int rc, OutInt& handle, int* handle_ptr, OutInt& nodes) {
  handle.storage.check_guards("open handle");
  nodes.storage.check_guards("open NumMultiNodes");
  if (rc != RC_SUCCESS) {
    if (handle.written() || nodes.written()) fail("a failed open (rc %d) stored a result", rc);
    return;
  }
  if (!handle_ptr) return;
  int h = *handle_ptr;
  if (!usable(h)) fail("open handed out handle %d", h);
  if (std::find(opened_.begin(), opened_.end(), h) == opened_.end() && opened_.size() < kMaxOpened)
    opened_.push_back(h);
}

void Harness::close(ScriptReader& s) {
  int h = read_handle(s);
  begin_op({OpKind::close, "CloseSPDriver", h, fake::world().pid});
  int rc = CloseSPDriver(h);
  end_op(rc, -1);
  if (rc == RC_SUCCESS) std::erase(opened_, h);
}

// The reply goes into the caller's buffer, at most the handle's BufferSize
// (bounded to 32 KB) and never more than the exchange area holds. The guard
// after the buffer, or after 4262 bytes for a smaller one, is never touched
// whatever the segment holds. Below it the bytes written are bounded by the
// largest BufferSize seen, so a write past a small buffer is flagged whenever
// BufferSize was not raised above the buffer's size, and never only because
// it was (the caller's buffer then trusts a word any process can raise).
void Harness::data_io(ScriptReader& s) {
  int h = read_handle(s);
  uint8_t flags = s.byte();
  bool null_buffer = flags & 1;
  size_t size = read_caller_buffer_size(flags, s);
  std::vector<uint8_t> request = s.bytes(kMaxRequestBytes);
  auto buffer = caller_buffer(size, kMostReplyBytes);
  std::copy(request.begin(), request.end(), buffer->data());  // the span holds 4262 bytes
  std::vector<uint8_t> before = contents(*buffer);
  begin_op({OpKind::data_io, "SystemDataIO", h, fake::world().pid});
  int rc = SystemDataIO(h, null_buffer ? nullptr : buffer->data(), 0);
  int buffer_size = audit_.buffer_capacity();
  int capacity = std::min<int>(buffer_size, SPLINK_MAX_REPLY_LENGTH);
  end_op(rc, -1);
  buffer->check_guards("SystemDataIO buffer");
  int extent = static_cast<int>(written_extent(*buffer, before));
  if (extent > capacity)
    fail("SystemDataIO wrote %d bytes into a %zu-byte buffer, BufferSize at most %d (rc %d)",
         extent, size, buffer_size, rc);
}

// A filter entry is a guarded zero-terminated string, or null.
std::vector<std::unique_ptr<GuardedBuffer>> read_filters(ScriptReader& s, const char** filters) {
  std::vector<std::unique_ptr<GuardedBuffer>> strings;
  int entries = s.byte() % (kMaxFilters + 1);
  for (int i = 0; i < entries; ++i) {
    uint8_t length = s.byte();
    if (length == kNullFilter) continue;
    length = std::min<uint8_t>(length, kMaxFilterBytes);
    auto text = std::make_unique<GuardedBuffer>(length + 1u);
    for (int j = 0; j < length; ++j) text->data()[j] = s.byte();
    filters[i] = reinterpret_cast<const char*>(text->data());
    strings.push_back(std::move(text));
  }
  return strings;
}

// A ring event goes into the caller's buffer only when shorter than the
// handle's BufferSize; the reset event takes exactly 15 bytes. As for the
// exchange, the guard after the buffer (after 256 bytes for a smaller one)
// is never touched, and a write past a small buffer is flagged whenever
// BufferSize was not raised above it.
void Harness::register_events(ScriptReader& s) {
  int h = read_handle(s);
  uint8_t flags = s.byte();
  size_t size = read_caller_buffer_size(flags, s);
  int16_t count = read_filter_count(s);
  GuardedBuffer list(kMaxFilters * sizeof(const char*));  // zero bytes: null entries
  auto filters = reinterpret_cast<const char**>(list.data());
  auto strings = read_filters(s, filters);
  auto events = caller_buffer(size, kMostEventBytes);
  std::vector<uint8_t> before = contents(*events);
  begin_op({OpKind::register_events, "RegisterForEvents", h, fake::world().pid});
  int rc = RegisterForEvents(h, (flags & 1) ? nullptr : events->data(), count,
                             (flags & 2) ? nullptr : filters);
  int capacity = audit_.buffer_capacity();
  end_op(rc, -1);
  events->check_guards("RegisterForEvents eventBuffer");
  list.check_guards("RegisterForEvents filter list");
  for (const auto& text : strings) text->check_guards("RegisterForEvents filter");
  int extent = static_cast<int>(written_extent(*events, before));
  if (audit_.reset_event_taken() ? extent > SPLINK_RESET_EVENT_LENGTH
                                 : extent > 0 && extent >= capacity)
    fail(
        "RegisterForEvents wrote %d bytes into a %zu-byte buffer (BufferSize %d, reset event %d, "
        "rc %d)",
        extent, size, capacity, audit_.reset_event_taken(), rc);
}

void Harness::handle_only(ScriptReader& s, Op which) {
  int h = read_handle(s);
  int pid = fake::world().pid;
  int rc;
  if (which == kDeregisterEvents) {
    begin_op({OpKind::deregister_events, "DeregisterForEvents", h, pid});
    rc = DeregisterForEvents(h);
  } else if (which == kRegisterHB) {
    begin_op({OpKind::register_hb, "RegisterForReverseHB", h, pid});
    rc = RegisterForReverseHB(h);
  } else {
    begin_op({OpKind::deregister_hb, "DeRegisterForReverseHB", h, pid});
    rc = DeRegisterForReverseHB(h);
  }
  end_op(rc, -1);
}

void Harness::lock() {
  begin_op({OpKind::no_writes, "LockSharedMemory"});
  int fd = LockSharedMemory();
  if (fd >= 0) held_fds_.push_back(fd);
  end_op(fd, -1);
}

// Releases the script's newest lock, or, with no lock file at all, checks
// that releasing reports that nothing was removed.
void Harness::unlock() {
  bool held = !held_fds_.empty();
  if (!held && fake::world().lock_held) return;  // another process's lock
  int fd = held ? held_fds_.back() : 99;
  if (held) held_fds_.pop_back();
  begin_op({OpKind::no_writes, "UnLockSharedMemory"});
  int rc = UnLockSharedMemory(fd);
  end_op(rc, -1);
  if (rc != (held ? 0 : -1)) fail("UnLockSharedMemory returned %d (lock held: %d)", rc, held);
}

void Harness::building_block(ScriptReader& s, Op which) {
  SharedRegion* r = fake::region();
  if (which == kGetHandle) {
    begin_op({OpKind::get_handle, "GetHandle"});
    int rc = GetHandle(r);
    end_op(rc, rc);
    if (rc != -1 && !usable(rc)) fail("GetHandle returned %d", rc);
    return;
  }
  int h = 0, pid = 0, rc = 0;
  if (which == kFreeHandle) {
    h = read_handle(s);
    begin_op({OpKind::free_handle, "FreeHandle", h});
    rc = FreeHandle(r, h);
  } else if (which == kAddCaller) {
    pid = read_pid(s);
    int32_t kb = s.value();
    int32_t node = read_node(s);
    h = read_handle(s);
    begin_op({OpKind::add_caller, "AddCaller", h, pid, node,
              static_cast<int32_t>(static_cast<uint32_t>(kb) << 10)});
    rc = AddCaller(r, pid, kb, node, h);
  } else if (which == kRemoveCaller) {
    h = read_handle(s);
    pid = read_pid(s);
    begin_op({OpKind::remove_caller, "RemoveCaller", h, pid});
    rc = RemoveCaller(r, h, pid);
  } else if (which == kGetNode) {
    h = read_handle(s);
    begin_op({OpKind::no_writes, "GetNodeFromHandle", h});
    rc = GetNodeFromHandle(r, h);
    if (rc != (usable(h) ? r->Records[h - 1].Node : -1))
      fail("GetNodeFromHandle(%d) returned %d", h, rc);
  } else {
    h = read_handle(s);
    pid = read_pid(s);
    begin_op({OpKind::validate_caller, "ValidateCaller", h, pid});
    rc = ValidateCaller(r, h, pid);
    if ((rc != 0 && rc != 1) || (rc == 0 && !usable(h)))
      fail("ValidateCaller(%d) returned %d", h, rc);
  }
  end_op(rc, -1);
  bool refuses = which == kFreeHandle || which == kAddCaller || which == kRemoveCaller;
  if (refuses && (rc < -1 || rc > 0 || (rc == 0 && !usable(h))))
    fail("a handle building block given handle %d returned %d", h, rc);
}

void Harness::cksum(ScriptReader& s) {
  int32_t count = s.value();
  if (count > static_cast<int32_t>(kMaxCksumCount)) count %= kMaxCksumCount + 1;
  std::vector<uint8_t> bytes = s.bytes(255);
  GuardedBuffer buffer(count > 0 ? static_cast<size_t>(count) : 0);
  unsigned sum = 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer.data()[i] = bytes.empty() ? static_cast<uint8_t>(i) : bytes[i % bytes.size()];
    sum += buffer.data()[i];
  }
  begin_op({OpKind::no_writes, "usb_cksum"});
  int rc = usb_cksum(buffer.data(), count);
  end_op(rc, -1);
  buffer.check_guards("usb_cksum bytes");
  if (rc < 0 || rc > 255 || (sum + static_cast<unsigned>(rc)) % 256 != 0)
    fail("usb_cksum over %d bytes returned %d", count, rc);
}

void Harness::init_reset_event() {
  GuardedBuffer message(10, kBufferPattern);
  begin_op({OpKind::no_writes, "InitResetEventBuff"});
  int rc = InitResetEventBuff(fake::region(), message.data());
  end_op(rc, -1);
  message.check_guards("InitResetEventBuff message");
  if (rc != (fake::region()->ResetEventCode & 0xFF) || message.data()[9] != rc)
    fail("InitResetEventBuff returned %d with data byte %d", rc, message.data()[9]);
}

// Tells the fake's /proc what a pid is (see ProcessKind).
void set_process(ScriptReader& s) {
  fake::World& w = fake::world();
  int32_t pid = s.value();
  auto kind = static_cast<ProcessKind>(s.byte() % kProcessKinds);
  w.segment_holders.erase(pid);
  w.live_pids.erase(pid);
  w.thread_groups.erase(pid);
  if (kind == kProcessLive) w.live_pids.insert(pid);
  if (kind == kSegmentHolder) w.segment_holders.insert(pid);
  if (kind == kThreadOf) w.thread_groups[pid] = s.value();
}

void Harness::world_action(ScriptReader& s) {
  static constexpr int32_t kOwnPids[] = {777, 1, INT32_MAX};  // getpid() is never <= 0
  static constexpr fake::Call kCalls[] = {fake::Call::shmget, fake::Call::shmat,
                                          fake::Call::lock_create, fake::Call::kill};
  fake::World& w = fake::world();
  switch (s.byte() % kWorldCount) {
    case kSetPid: {
      uint8_t b = s.byte();
      w.pid = b < 0x80 ? 4242 + b % 4 : kOwnPids[(b - 0x80) % count_of(kOwnPids)];
      break;
    }
    case kSetDebug:
      debug = s.byte() & 1;
      break;
    case kFailCall: {
      fake::Call call = kCalls[s.byte() % count_of(kCalls)];
      int k = 1 + s.byte() % 8;
      fake::fail(call, k, (s.byte() & 1) != 0);
      break;
    }
    case kClearFailures:
      for (auto& f : w.failures) f.at = 0;
      break;
    case kSegmentSize:
      segment_size_ = (s.byte() & 1) ? SPLINK_SHM_SIZE - 4 : SPLINK_SHM_SIZE;
      w.segment_size = segment_size_;
      break;
    case kSetRandom:
      w.random_value = s.word() & 0x7FFFFFFF;
      break;
    case kSetBudget: {
      uint8_t b = s.byte();
      budget_ = b == 0xFF ? kLongBudget : 8 + 8 * b;
      break;
    }
    case kSetProcess:
      set_process(s);
      break;
    case kSetProcReadable:
      w.proc_readable = (s.byte() & 1) == 0;
      break;
  }
}

Harness& harness() {
  static Harness* the_harness = new Harness;  // holds an 86 KB snapshot: not on the stack
  return *the_harness;
}

}  // namespace

}  // namespace splink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  splink::fuzz::harness().run(data, size);
  return 0;
}
