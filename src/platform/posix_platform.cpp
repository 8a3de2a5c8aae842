// POSIX implementation of the platform layer: errno and EINTR handled here once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

// ThreadSanitizer cannot see a lock file as a lock: tell it that taking the
// file acquires, and removing it releases, so that threads of one process
// taking turns on the region are seen as ordered (as the kernel orders them).
#if defined(__SANITIZE_THREAD__)
#define SPLINK_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPLINK_TSAN_ANNOTATE 1
#endif
#endif

#ifdef SPLINK_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
namespace {
const char lock_token = 0;
void lock_acquired() { __tsan_acquire(const_cast<char*>(&lock_token)); }
void lock_releasing() { __tsan_release(const_cast<char*>(&lock_token)); }
}  // namespace
#else
namespace {
void lock_acquired() {}
void lock_releasing() {}
}  // namespace
#endif

namespace splink::platform {

int shm_get(int key, int size) { return shmget(key, size, IPC_CREAT | 0666); }

SharedRegion* shm_attach(int id) {
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  return static_cast<SharedRegion*>(address);
}

void shm_detach(SharedRegion* region) { shmdt(region); }

int lock_create(const char* path) {
  // Only the file's existence counts; 0644 lets any user see who holds it.
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) lock_acquired();
  return fd;
}

void file_close(int fd) { close(fd); }

int file_unlink(const char* path) {
  lock_releasing();
  return unlink(path);
}

int signal_service(int pid) { return kill(pid, SIGUSR1); }

int current_pid() { return getpid(); }

static void sleep_fully(struct timespec remaining) {
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void pause_seconds(unsigned seconds) { sleep_fully({static_cast<time_t>(seconds), 0}); }

void pause_microseconds(unsigned microseconds) {
  sleep_fully({static_cast<time_t>(microseconds / 1000000),
               static_cast<long>(microseconds % 1000000) * 1000});
}

void log_critical(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_CRIT, format, args);
  va_end(args);
}

void print_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

int random_int() { return rand(); }

}  // namespace splink::platform
