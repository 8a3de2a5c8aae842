// The system calls that an access frame must make, without the library:
// the reference that the library's operations are measured against.
#pragma once

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>

#include "splink.h"

namespace bench {

inline void* bare_attach() {
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | 0666);
  return shmat(id, nullptr, 0);
}
inline bool attached(void* address) { return address != reinterpret_cast<void*>(-1); }
inline int bare_lock() {
  return open(SPLINK_LOCK_PATH, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}
// Detach first, then release the lock, as the library does.
inline void bare_end(void* address, int fd) {
  shmdt(address);
  close(fd);
  unlink(SPLINK_LOCK_PATH);
}

// Reads one word in each page from `first_page` to `last_page`: the minor
// page faults that the first reads of a freshly attached segment cost.
inline int32_t touch_pages(const void* address, int first_page, int last_page) {
  const char* bytes = static_cast<const char*>(address);
  int32_t sum = 0;
  for (int page = first_page; page <= last_page; ++page)
    sum += *reinterpret_cast<const volatile int32_t*>(bytes + page * 4096);
  return sum;
}

// Pages of the region that the open reads: header and handle table (0), the
// caller records of the duplicate scan (0 to 3), a node's State (up to 4).
constexpr int kOpenLastPage = 4;

}  // namespace bench
