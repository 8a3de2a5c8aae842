// A caller buffer with guard bytes on both sides. The guards are poisoned
// for AddressSanitizer, so the library touching one (read or write) is
// reported at the faulting access; they also hold a pattern that is checked
// afterwards, for writes that ASan does not see.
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

  explicit GuardedBuffer(size_t size, uint8_t fill = 0)
      : storage_(new uint8_t[size + 2 * kGuard]), size_(size) {
    std::memset(storage_.get(), kGuardByte, kGuard);
    std::memset(data(), fill, size_);
    std::memset(data() + size_, kGuardByte, kGuard);
    poison(true);
  }
  ~GuardedBuffer() { poison(false); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return storage_.get() + kGuard; }
  const uint8_t* data() const { return storage_.get() + kGuard; }
  size_t size() const { return size_; }

  // Traps when a guard byte changed.
  void check_guards(const char* what) const {
    poison(false);
    for (size_t i = 0; i < kGuard; ++i) {
      if (storage_[i] != kGuardByte || data()[size_ + i] != kGuardByte) {
        std::fprintf(stderr, "guard bytes: %s: a byte %s the %zu-byte buffer was written\n", what,
                     storage_[i] != kGuardByte ? "before" : "after", size_);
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
      ASAN_POISON_MEMORY_REGION(base + kGuard + size_, kGuard);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(base, size_ + 2 * kGuard);
    }
  }

  std::unique_ptr<uint8_t[]> storage_;
  size_t size_;
};

}  // namespace splink::fuzz
