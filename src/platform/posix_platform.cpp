// POSIX implementation of the platform layer: errno and EINTR handled here once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "protocol/maps_line.h"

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

namespace {

int open_read_only(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// read() that resumes after EINTR; the byte count, 0 at the end, -1 on error.
ssize_t read_some(int fd, char* into, size_t room) {
  ssize_t n;
  do {
    n = read(fd, into, room);
  } while (n < 0 && errno == EINTR);
  return n;
}

// `prefix`, the decimal pid and `leaf` into `out`, without printf (its stack
// use would double the exchange's).
void proc_path(char (&out)[48], const char* prefix, int pid, const char* leaf) {
  char digits[12];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(pid); n == 0 || value != 0; value /= 10)
    digits[n++] = static_cast<char>('0' + value % 10);
  size_t used = 0;
  for (const char* p = prefix; *p;) out[used++] = *p++;
  while (n > 0) out[used++] = digits[--n];
  for (const char* p = leaf; *p && used + 1 < sizeof out;) out[used++] = *p++;
  out[used] = '\0';
}

// Whether `pid` is the calling process or one of its threads: its task
// directory lists exactly those.
bool is_own_task(int pid) {
  char path[48];
  proc_path(path, "/proc/self/task/", pid, "");
  struct stat info;
  return stat(path, &info) == 0;
}

bool same_ipc_namespace(int pid) {
  char path[48], own[64], theirs[64];
  proc_path(path, "/proc/", pid, "/ns/ipc");
  ssize_t own_length = readlink("/proc/self/ns/ipc", own, sizeof own);
  ssize_t their_length = readlink(path, theirs, sizeof theirs);
  return own_length > 0 && own_length == their_length &&
         memcmp(own, theirs, static_cast<size_t>(own_length)) == 0;
}

// Reads /proc/PID/maps in pieces into stack memory. A line too long for
// `line` cannot be a System V mapping and is passed over.
bool maps_name_segment(int pid, int key, int shm_id) {
  char path[48];
  proc_path(path, "/proc/", pid, "/maps");
  int fd = open_read_only(path);
  if (fd < 0) return false;
  char chunk[1024], line[256];
  size_t used = 0;
  bool overlong = false, found = false;
  for (ssize_t n; !found && (n = read_some(fd, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line)
          line[used++] = chunk[i];
        else
          overlong = true;
        continue;
      }
      found = !overlong && protocol::maps_line_names_segment(
                               line, used, static_cast<std::uint32_t>(key), shm_id);
      used = 0;
      overlong = false;
    }
  }
  close(fd);
  return found;
}

// Field 22 of a /proc/PID/stat line. The command name (field 2) is in
// parentheses and may hold spaces and parentheses itself, so fields are
// counted from the last ')'.
std::uint64_t start_time_field(const char* line, size_t length) {
  size_t at = length;
  while (at > 0 && line[at - 1] != ')') --at;
  if (at == 0) return 0;
  int field = 2;
  std::uint64_t value = 0;
  for (; at < length && field < 22; ++at)
    if (line[at] == ' ') ++field;
  for (; at < length && line[at] >= '0' && line[at] <= '9'; ++at)
    value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
  return field == 22 ? value : 0;
}

}  // namespace

std::uint64_t process_start_time(int pid) {
  if (pid <= 0) return 0;
  char path[48];
  proc_path(path, "/proc/", pid, "/stat");
  int fd = open_read_only(path);
  if (fd < 0) return 0;
  char line[512];
  ssize_t n = read_some(fd, line, sizeof line);
  close(fd);
  return n > 0 ? start_time_field(line, static_cast<size_t>(n)) : 0;
}

ProcessView probe_process(int pid, int key, int shm_id) {
  ProcessView view{is_own_task(pid), false};
  // A thread's maps are its process's, and kill() with a thread's id reaches
  // its whole process: another process's thread stands for that process.
  if (view.callers_own) return view;
  view.has_segment = same_ipc_namespace(pid) && maps_name_segment(pid, key, shm_id);
  return view;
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

int random_int() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int on_stack = 0;
  // splitmix64's finaliser spreads every bit of the clock and the address.
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                    static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<int>(x & 0x7fffffff);
}

}  // namespace splink::platform
