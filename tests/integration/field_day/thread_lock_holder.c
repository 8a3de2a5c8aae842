// Holds the relay lock file from a worker thread of a process whose leader
// thread has already exited: the holder that a walk of /proc/PID/fd alone
// cannot see (the leader's fd directory is empty once it has exited, the
// descriptor lives on in /proc/PID/task/TID/fd).
//
// Usage: thread_lock_holder LOCK_PATH SECONDS
// The worker creates LOCK_PATH as the library does (O_RDONLY | O_CREAT |
// O_EXCL, retried once a second for up to 45 s while another holder has
// it), prints "held INODE" on standard output, keeps it open for SECONDS,
// then releases it: unlinks it, but only while the path is still its own
// file, and closes it. Exit status 0 when it held and released its own
// file, 1 when it never got the lock, 2 when the file was taken from it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

struct hold {
  const char* path;
  unsigned seconds;
};

static int create_lock(const char* path) {
  for (int attempt = 0; attempt < 45; ++attempt) {
    int fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
    sleep(1);
  }
  return -1;
}

// Still the file this thread created: same device and inode at the path.
static int still_own(int fd, const char* path) {
  struct stat held;
  struct stat now;
  if (fstat(fd, &held) != 0 || lstat(path, &now) != 0) return 0;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

static void* hold_lock(void* arg) {
  const struct hold* hold = arg;
  int fd = create_lock(hold->path);
  if (fd < 0) {
    perror("thread_lock_holder: create the lock");
    exit(1);
  }
  struct stat held;
  fstat(fd, &held);
  printf("held %llu\n", (unsigned long long)held.st_ino);
  fflush(stdout);
  sleep(hold->seconds);
  int own = still_own(fd, hold->path);
  if (own) unlink(hold->path);
  close(fd);
  printf(own ? "released\n" : "taken\n");
  fflush(stdout);
  exit(own ? 0 : 2);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: thread_lock_holder LOCK_PATH SECONDS\n");
    return 1;
  }
  static struct hold hold;
  hold.path = argv[1];
  hold.seconds = (unsigned)strtoul(argv[2], NULL, 10);
  pthread_t worker;
  if (pthread_create(&worker, NULL, hold_lock, &hold) != 0) return 1;
  // The leader leaves; the process lives on in its worker.
  pthread_exit(NULL);
}
