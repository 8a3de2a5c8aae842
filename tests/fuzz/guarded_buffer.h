// A caller buffer with guard bytes on both sides. The guards are poisoned
// for AddressSanitizer, so the library touching one (read or write) is
// reported at the faulting access; they also hold a pattern that is checked
// afterwards, for writes that ASan does not see.
//
// The trailing guard can stand some `slack` bytes past the buffer: bytes the
// library may write only under a condition that the caller checks
// afterwards (a small buffer that the library trusts a segment word about).
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace splink::fuzz {

class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xDB;

  explicit GuardedBuffer(size_t size, uint8_t fill = 0, size_t slack = 0)
      : storage_(new uint8_t[size + slack + 2 * kGuard]), size_(size), span_(size + slack) {
    std::memset(storage_.get(), kGuardByte, kGuard);
    std::memset(data(), fill, span_);
    std::memset(data() + span_, kGuardByte, kGuard);
    poison(true);
  }
  ~GuardedBuffer() { poison(false); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return storage_.get() + kGuard; }
  const uint8_t* data() const { return storage_.get() + kGuard; }
  size_t size() const { return size_; }
  // The buffer and its slack: where the trailing guard begins.
  size_t span() const { return span_; }

  // Traps when a guard byte changed.
  void check_guards(const char* what) const {
    poison(false);
    for (size_t i = 0; i < kGuard; ++i) {
      if (storage_[i] != kGuardByte || data()[span_ + i] != kGuardByte) {
        std::fprintf(
            stderr, "guard bytes: %s: a byte %s the %zu-byte buffer (%zu with slack) was written\n",
            what, storage_[i] != kGuardByte ? "before" : "after", size_, span_);
        __builtin_trap();
      }
    }
    poison(true);
  }

 private:
  void poison(bool on) const {
    uint8_t* base = storage_.get();
    if (on) {
      ASAN_POISON_MEMORY_REGION(base, kGuard);
      ASAN_POISON_MEMORY_REGION(base + kGuard + span_, kGuard);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(base, span_ + 2 * kGuard);
    }
  }

  std::unique_ptr<uint8_t[]> storage_;
  size_t size_;
  size_t span_;
};

}  // namespace splink::fuzz
