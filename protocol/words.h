// The one way to read and write a 32-bit word of the shared region, for the
// library, the relay side, the simulator and the CLI alike. Header-only, no
// OS calls, no state, no exported symbols: every function is inline.
//
// The memory-order policy, one for every word:
//
// - The other side is another process, mapping the same physical pages at
//   an address of its own. A word may change between any two of our reads,
//   and a word we write must reach the other side as one whole value.
// - Every load and every store is sequentially consistent. Acquire and
//   release would cover the usual pattern, where a writer fills bytes (a
//   ring slot, a reply, a request) and then stores the word that announces
//   them (EventWriteIndex, IoComplete...), and a reader that loads that word
//   sees the bytes. The event wait needs more: the library stores
//   EventWaiting and EventReady and then loads EventWriteIndex, while the
//   relay service stores EventWriteIndex and then loads EventWaiting to
//   decide whether to raise EventReady. Under acquire/release both loads
//   may see the old values (a CPU's store buffer does exactly that on x86),
//   and the waiter then sleeps on an event that is already in the ring. One
//   total order of these accesses rules that out: at least one side sees
//   the other's store.
// - Each access is a std::atomic_ref<int32_t> on a naturally aligned word.
//   Lock-free atomics are address-free, so they work between processes
//   that map the segment at different addresses; the checks below make the
//   build fail where a 32-bit atomic would need a lock (or libatomic).
// - volatile is not enough: it only keeps the compiler from caching or
//   dropping an access. It orders nothing against the plain copies of the
//   ring and exchange bytes, emits no fence on any CPU (so a store and a
//   later load still pass each other in the store buffer), leaves a
//   concurrent access a data race in the language, and the thread
//   sanitizer cannot see it as synchronisation.
//
// The cost: on x86 a load is a plain move and a store an exchange
// instruction; an operation of the library stores a few dozen words, next
// to waits measured in milliseconds and seconds.
#ifndef SPLINK_PROTOCOL_WORDS_H
#define SPLINK_PROTOCOL_WORDS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "splink.h"

namespace splink::protocol {

using Word = std::atomic_ref<int32_t>;
static_assert(Word::is_always_lock_free, "a shared word needs a lock-free 32-bit atomic");
static_assert(Word::required_alignment == alignof(int32_t),
              "the layout's words are aligned as atomics need them");

// The region is a whole number of words; offsets below are byte offsets.
inline constexpr std::size_t kWordBytes = sizeof(int32_t);
inline constexpr std::size_t kRegionWords = sizeof(SharedRegion) / kWordBytes;
static_assert(sizeof(SharedRegion) % kWordBytes == 0);

// A load never writes: the const_cast only satisfies atomic_ref, which
// takes no const type, and it holds for a read-only mapping too.
inline int32_t load(const int32_t& word) {
  return Word(const_cast<int32_t&>(word)).load(std::memory_order_seq_cst);
}

inline void store(int32_t& word, int32_t value) {
  Word(word).store(value, std::memory_order_seq_cst);
}

// Whether `offset` starts a whole word of the region.
constexpr bool is_word_offset(std::size_t offset) {
  return offset % kWordBytes == 0 && offset <= sizeof(SharedRegion) - kWordBytes;
}

// The word at byte `offset`, for a look that walks the region word by word
// rather than by member. Callers check the offset with is_word_offset.
inline int32_t load_at(const SharedRegion& region, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&region);
  return load(*reinterpret_cast<const int32_t*>(bytes + offset));
}

inline void store_at(SharedRegion& region, std::size_t offset, int32_t value) {
  auto* bytes = reinterpret_cast<unsigned char*>(&region);
  store(*reinterpret_cast<int32_t*>(bytes + offset), value);
}

}  // namespace splink::protocol

#endif
