// What checking the relay service's pid costs an exchange: the platform's
// look into /proc/self/task/PID, /proc/PID/ns/ipc and /proc/PID/maps for a
// process that has a segment attached, against the 20-ms completion poll
// that every exchange waits at least once. Runs inside a private IPC
// namespace (tests/integration/in_private_namespace.sh), with a segment of its own.
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr int kRounds = 20000;
constexpr double kPollSeconds = 0.020;

// A child that attaches the segment, says so, and waits to be ended.
pid_t start_holder(int id, int ready) {
  pid_t child = fork();
  if (child == 0) {
    if (shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1)) _exit(1);
    char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return child;
}

}  // namespace

int main() {
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return std::perror("shmget"), 1;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t holder = start_holder(id, ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) return 1;

  int found = 0;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    splink::platform::ProcessView view = splink::platform::probe_process(holder, 0, id);
    found += !view.callers_own && view.has_segment;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);

  double per_check = seconds / kRounds;
  std::printf(
      "signal check: %d of %d found the holder; %.1f us per check, %.4f%% of one 20-ms poll\n",
      found, kRounds, per_check * 1e6, 100.0 * per_check / kPollSeconds);
  return found == kRounds ? 0 : 1;
}
