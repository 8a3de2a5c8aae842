// The byte encoding of a fuzz input, shared by the harness and the seed
// writer so that both agree on every opcode and selector.
//
// An input is the shared region (its first 86368 bytes; a shorter input is
// zero-padded) followed by a script: a sequence of operations, each an opcode
// byte and the arguments that opcode reads. Every read past the end of the
// input yields 0, so any byte string is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "splink.h"

namespace splink::fuzz {

constexpr size_t kRegionBytes = SPLINK_SHM_SIZE;
constexpr int kMaxOpsPerInput = 256;

enum Op : uint8_t {
  kOpenUsb,           // flags (bit 0 handle ptr, bit 1 NumMultiNodes ptr), kb, node
  kOpenNode,          // same arguments
  kOpenDriver,        // flags (bit 0 handle ptr), kb
  kClose,             // handle
  kDataIO,            // handle, flags (bit 0 null buffer, caller buffer bits),
                      // [buffer size], request (length byte + bytes)
  kRegisterEvents,    // handle, flags (bit 0 null eventBuffer, bit 1 null filters, caller
                      // buffer bits), [buffer size], filterCount, filter entries
  kDeregisterEvents,  // handle
  kRegisterHB,        // handle
  kDeregisterHB,      // handle
  kLock,              // -
  kUnlock,            // -
  kGetHandle,         // -
  kFreeHandle,        // handle
  kAddCaller,         // pid, kb (as value), node, handle
  kRemoveCaller,      // handle, pid
  kGetNode,           // handle
  kValidate,          // handle, pid
  kCksum,             // count (value), bytes (length byte + bytes)
  kInitReset,         // -
  kRelay,             // delay in pauses (0 = now), relay action
  kAnswer,            // how the relay answers SIGUSR1
  kWorld,             // world action
  kOpCount
};

enum RelayAction : uint8_t {
  kWriteWord,     // place, value
  kWriteBytes,    // raw offset (word), bytes (length byte + bytes)
  kComplete,      // FrameLength (value), status (value), reply Status byte
  kPostEvent,     // node byte, raise mode byte, message (length byte + bytes)
  kPostReset,     // node, code (value)
  kStartService,  // SpCount byte, ready nodes byte, free handles byte, ServicePid (value)
  kForeignLock,   // pauses to hold the lock file for another process
  kRelayCount
};

enum Place : uint8_t {
  kHeaderWord,  // word index byte (0..13)
  kFreeWord,    // handle byte (0 means 256)
  kRecordWord,  // handle byte (0 means 256, on node 0's block), field byte (0..12)
  kNodeWord,    // node byte, which byte (State, EventWriteIndex, +0, +36)
  kRingWord,    // node byte, slot byte, word byte (0..63)
  kRawWord,     // raw offset (word)
  kPlaceCount
};

enum AnswerMode : uint8_t { kAnswerNone, kAnswerAtOnce, kAnswerLater, kAnswerModeCount };

enum WorldAction : uint8_t {
  kSetPid,           // pid byte: < 0x80 picks 4242..4245, else a pid special
  kSetDebug,         // byte & 1
  kFailCall,         // call byte (shmget, shmat, lock_create, kill), k byte, from-on byte
  kClearFailures,    // -
  kSegmentSize,      // byte & 1: too small
  kSetRandom,        // word (kept to 0..2^31-1, the range rand() returns)
  kSetBudget,        // byte: pauses an operation may take before its waits are ended
                     // (8 + 8 * byte; 0xFF: kLongBudget)
  kSetProcess,       // pid (value), ProcessKind byte, [thread group (value)]
  kSetProcReadable,  // byte & 1: /proc cannot be read
  kWorldCount
};

// What /proc tells of a pid (kSetProcess): the process is gone, lives
// without the segment, has the segment attached, or the pid is a thread of
// the process a further value names.
enum ProcessKind : uint8_t { kProcessGone, kProcessLive, kSegmentHolder, kThreadOf, kProcessKinds };

// Values a selector byte below kRawSelector picks by index.
inline constexpr int32_t kValues[] = {
    0,     1,     2,     3,     -1,        -2,        6,    7,    15,   16,   17,   21,   22,
    255,   256,   257,   1023,  1024,      1025,      4095, 4096, 4097, 4261, 4262, 4263, 8192,
    32767, 32768, 32769, 65535, INT32_MAX, INT32_MIN, 4242, 777,  300,  -256, 250,  251};
inline constexpr int32_t kHandles[] = {0, -1, 255, 256, 257, INT32_MIN, INT32_MAX, 254, -255, 511};
inline constexpr int32_t kPids[] = {4243, 777, 1, 0, -1, INT32_MAX, INT32_MIN};
inline constexpr int32_t kBufferKBs[] = {0, 33, 32, 1, -1, INT32_MIN, 64, 1024};
inline constexpr int32_t kNodes[] = {16, -1, 255, 256, INT32_MIN, INT32_MAX, 15};
inline constexpr int16_t kFilterCounts[] = {-1, INT16_MIN, 8, 0};

// The caller's buffer for SystemDataIO and RegisterForEvents, from bits 2..7
// of their flags byte: bits 2..6 give n KB (0 means 32 KB); bit 7 instead
// takes the size in bytes from a value that follows the flags byte (a raw
// word too), brought into kMinCallerBuffer..kMaxCallerBuffer.
constexpr int kCallerBufferKbShift = 2;
constexpr uint8_t kExactCallerBuffer = 0x80;
// A reset event always fills 15 bytes, so no caller buffer is smaller.
constexpr int32_t kMinCallerBuffer = SPLINK_RESET_EVENT_LENGTH;
constexpr int32_t kMaxCallerBuffer = SPLINK_MAX_BUFFER_KB * 1024;
constexpr uint8_t caller_buffer_kb(int kb) {
  return static_cast<uint8_t>((kb % SPLINK_MAX_BUFFER_KB) << kCallerBufferKbShift);
}

constexpr uint8_t kRawSelector = 0xFF;  // any selector: a raw little-endian word follows
// A budget past the exchange's 22,500 completion polls, so that its own
// time-out is reached.
constexpr int kLongBudget = 23000;
constexpr int kMaxFilters = 8;

template <class T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
  return N;
}

// Reads the script; every read past the end yields zeros.
class ScriptReader {
 public:
  ScriptReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(byte()) << (8 * i);
    return static_cast<int32_t>(w);
  }
  // A value from kValues, or a raw word.
  int32_t value() {
    uint8_t b = byte();
    return b == kRawSelector ? word() : kValues[b % count_of(kValues)];
  }
  // Length byte, then that many bytes (at most `max`); returns them.
  std::vector<uint8_t> bytes(size_t max) {
    size_t n = byte();
    if (n > max) n = max;
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = byte();
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Helpers for the seed writer: the selector bytes that encode a value.
class ScriptWriter {
 public:
  ScriptWriter& op(Op o) { return byte(o); }
  ScriptWriter& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  ScriptWriter& word(int32_t w) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(uint32_t(w) >> (8 * i)));
    return *this;
  }
  ScriptWriter& value(int32_t v) {
    for (size_t i = 0; i < count_of(kValues); ++i)
      if (kValues[i] == v) return byte(static_cast<uint8_t>(i));
    return byte(kRawSelector).word(v);
  }
  ScriptWriter& bytes(const std::vector<uint8_t>& b) {
    byte(static_cast<uint8_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Handle selector bytes: below 0x80 the n-th handle an open of this script
// returned (or 1 + b % 4 before any), 0x80..0xDF handles 1..96, 0xE0..0xFE
// kHandles, 0xFF a raw word.
constexpr uint8_t opened_handle(int n) { return static_cast<uint8_t>(n); }
constexpr uint8_t plain_handle(int h) { return static_cast<uint8_t>(0x80 + h - 1); }
constexpr uint8_t special_handle(int index) { return static_cast<uint8_t>(0xE0 + index); }
// Pid selector bytes: below 0x80 the calling process, else kPids.
constexpr uint8_t own_pid() { return 0; }
constexpr uint8_t special_pid(int index) { return static_cast<uint8_t>(0x80 + index); }
// kb selector bytes: below 0xC0 1..32, else kBufferKBs.
constexpr uint8_t kb(int n) { return static_cast<uint8_t>(n - 1); }
constexpr uint8_t special_kb(int index) { return static_cast<uint8_t>(0xC0 + index); }
// Node selector bytes: below 0xC0 nodes 0..15, else kNodes.
constexpr uint8_t node(int n) { return static_cast<uint8_t>(n); }
constexpr uint8_t special_node(int index) { return static_cast<uint8_t>(0xC0 + index); }
// filterCount selector bytes: below 0xF0 0..8, else kFilterCounts.
constexpr uint8_t filter_count(int n) { return static_cast<uint8_t>(n); }
constexpr uint8_t special_filter_count(int index) { return static_cast<uint8_t>(0xF0 + index); }
// A filter entry: length byte (0xFF = null entry), then the bytes.
constexpr uint8_t kNullFilter = 0xFF;

}  // namespace splink::fuzz
