// The library's only door to the operating system. The shipped library links
// posix_platform.cpp; unit tests link a fake with an in-memory region, a
// virtual clock and recorded output. Nothing here keeps state.
#pragma once

#include <cstdint>

struct SharedRegion;

namespace splink::platform {

// shmget with IPC_CREAT | 0666; the segment id, or -1.
int shm_get(int key, int size);
// shmat read-write at a system-chosen address; nullptr on failure.
SharedRegion* shm_attach(int id);
void shm_detach(SharedRegion* region);

// open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC); the descriptor, or -1.
int lock_create(const char* path);
void file_close(int fd);
int file_unlink(const char* path);

// What /proc says of `pid`: whether it is the calling process or one of its
// threads, and whether the process it names (a thread's id names its
// process) has the System V segment `shm_id` under `key` attached in the
// caller's IPC namespace. has_segment is false whenever /proc cannot tell
// (no such process, /proc not mounted, no right to read it).
struct ProcessView {
  bool callers_own;
  bool has_segment;
};
ProcessView probe_process(int pid, int key, int shm_id);

// When process `pid` started, in clock ticks since boot (field 22 of
// /proc/PID/stat), so that a pid the kernel hands to a new process is told
// apart from the one that had it; 0 when there is no such process or /proc
// cannot tell.
std::uint64_t process_start_time(int pid);

// kill(pid, SIGUSR1); the result is informational only.
int signal_service(int pid);
int current_pid();

// Pauses that last their full length even when a signal interrupts them.
void pause_seconds(unsigned seconds);
void pause_microseconds(unsigned microseconds);

// syslog at LOG_CRIT, without opening the log.
void log_critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf to standard output, flushed.
void print_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 0 to 2147483647, from a source of the library's own that keeps no state
// (the clock mixed with the caller's stack address): never the process's
// rand(), whose sequence a program may have seeded for its own use.
int random_int();

}  // namespace splink::platform
