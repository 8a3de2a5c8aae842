// Whom a real exchange signals, read from the real /proc: a ServicePid that
// names the caller, one of its threads or a bystander process is refused at
// once, and nobody is signalled; the simulator itself still is.
#include <signal.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "messages.h"
#include "sim_fixture.h"

namespace splink::integration {
namespace {

using SignalTargetTest = SimulatorTest;

int exchange(int handle) {
  Bytes buffer(SPLINK_MAX_REPLY_LENGTH, 0);
  const Bytes request = {1, 1, 0, 0, 0, 0, 0x10};
  std::copy(request.begin(), request.end(), buffer.begin());
  return SystemDataIO(handle, buffer.data(), 0);
}

// A child that does nothing until ended; SIGUSR1 would end it too. It
// detaches the segment it inherited, so it is a bystander; `ready` tells
// the parent when it has.
pid_t start_bystander(SharedRegion* inherited, int ready) {
  pid_t child = fork();
  if (child == 0) {
    shmdt(inherited);
    char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return child;
}

TEST_F(SignalTargetTest, CallerItsThreadsAndBystandersAreNeverSignalled) {
  int handle = OpenHandle(0, 4);
  ASSERT_NE(handle, 0);
  int32_t& service_pid = segment().region().ServicePid;

  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> done{false};
  std::thread helper([&] {
    thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(eventually([&] { return thread_id != 0; }, std::chrono::seconds(5)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t bystander = start_bystander(&segment().region(), ready[1]);
  ASSERT_GT(bystander, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  struct Case {
    const char* name;
    pid_t pid;
  } cases[] = {{"the caller", getpid()},
               {"a thread of the caller", thread_id.load()},
               {"a bystander without the segment", bystander}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    segment().store(service_pid, c.pid);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(handle), RC_SYSTEM_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "returned without polling for an answer";
  }
  done = true;
  helper.join();

  int status = 0;
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander was ended";
  kill(bystander, SIGTERM);
  ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  segment().store(service_pid, sim().pid());
  EXPECT_EQ(exchange(handle), RC_SUCCESS) << "the relay service is still signalled";
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

}  // namespace
}  // namespace splink::integration
