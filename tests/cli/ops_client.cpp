// A client for the field-operations tests that does what splinkctl never
// does, to leave the states a crashed or careless client leaves:
//   withdraw-and-die NODE   open NODE, wait for events on a thread, withdraw
//                           the wait, and die by SIGKILL before the wait has
//                           seen the withdrawal: the handle stays taken by a
//                           dead pid with a withdrawal pending
//   naive-release HANDLE    under the lock, RemoveCaller and FreeHandle only
//                           (a release that leaves the event words alone)
//   first-wait NODE MS      open NODE and wait for events once for at most
//                           MS ms; prints the handle and how the wait ended
//   thread-lock SECONDS     take the lock on a worker thread, then end the
//                           main thread with pthread_exit: the leader is a
//                           zombie with an empty /proc/PID/fd while the
//                           worker holds the lock for SECONDS, then releases
//                           it and ends the process
//   create-segment          create the segment as a client may (shmget with
//                           IPC_CREAT), all zero, and leave it
//   raise-buffer-size MS    for MS ms, keep setting every record's
//                           BufferSize to the largest a handle may have, as
//                           a hostile local writer may
//   withdrawals             print the handles whose record has a
//                           withdrawal pending (EventCancel), taken or free
//   forge-service-pid PID MS  set ServicePid to PID for MS ms, as a hostile
//                           local writer may, then put the old value back
// Prints one line per step on standard output.
#include <pthread.h>
#include <signal.h>
#include <splink.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/words.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for any event, whatever BufferSize the segment claims.
constexpr std::size_t kEventBufferBytes = SPLINK_MAX_BUFFER_KB * 1024;

int open_node(int node) {
  int handle = 0;
  int rc = OpenSPDriverNode(&handle, SPLINK_MAX_BUFFER_KB, node, nullptr, 0);
  if (rc != RC_SUCCESS) {
    std::printf("open %s\n", SplinkReturnCodeName(rc));
    std::exit(2);
  }
  std::printf("handle %d pid %d\n", handle, getpid());
  std::fflush(stdout);
  return handle;
}

struct Waiter {
  explicit Waiter(int handle) : handle(handle) {
    thread = std::thread([this] {
      static unsigned char buffer[kEventBufferBytes];
      rc = RegisterForEvents(this->handle, buffer, 0, nullptr);
      returned = true;
    });
  }
  int handle;
  std::atomic<int> rc{-1};
  std::atomic<bool> returned{false};
  std::thread thread;
};

int withdraw_and_die(int node) {
  int handle = open_node(node);
  Waiter waiter(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its wait
  int rc = RC_NOT_REGISTERED;
  for (int tries = 0; rc == RC_NOT_REGISTERED && tries < 50; ++tries) {
    rc = DeregisterForEvents(handle);
    if (rc == RC_NOT_REGISTERED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rc != RC_SUCCESS || waiter.returned) {
    std::printf("withdrawal %s returned %d\n", SplinkReturnCodeName(rc), waiter.returned.load());
    std::exit(3);
  }
  // The wait looks at the withdrawal every 3 s; die well before.
  std::printf("withdrawn, dying\n");
  std::fflush(stdout);
  raise(SIGKILL);
  return 4;
}

// The existing segment, attached with `flags`; nullptr when there is none.
SharedRegion* attach(int flags) {
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, 0);
  if (id < 0) return nullptr;
  void* address = shmat(id, nullptr, flags);
  return address == reinterpret_cast<void*>(-1) ? nullptr : static_cast<SharedRegion*>(address);
}

int naive_release(int handle) {
  if (handle < 1 || handle > SPLINK_MAX_HANDLE) return 2;
  SharedRegion* region = attach(0);
  if (region == nullptr) return 2;
  int fd = LockSharedMemory();
  if (fd < 0) return 2;
  int pid = splink::protocol::load(region->Records[handle - 1].Pid);
  int removed = RemoveCaller(region, handle, pid);
  int freed = FreeHandle(region, handle);
  shmdt(region);
  UnLockSharedMemory(fd);
  std::printf("released handle %d of pid %d: RemoveCaller %d FreeHandle %d\n", handle, pid, removed,
              freed);
  return removed == 0 && freed == 0 ? 0 : 2;
}

int first_wait(int node, int limit_ms) {
  int handle = open_node(node);
  auto start = Clock::now();
  Waiter waiter(handle);
  while (!waiter.returned && Clock::now() - start < std::chrono::milliseconds(limit_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waiter.returned) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("returned %s after %lld ms\n", SplinkReturnCodeName(waiter.rc),
                static_cast<long long>(ms));
  }
  bool withdrew = false;
  if (!waiter.returned) {
    std::printf("still waiting after %d ms\n", limit_ms);
    int rc;
    while ((rc = DeregisterForEvents(handle)) == RC_NOT_REGISTERED && !waiter.returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    withdrew = rc == RC_SUCCESS;
  }
  waiter.thread.join();
  // Consume a withdrawal the wait did not report, as the project's callers do.
  if (withdrew && waiter.rc != RC_DEREGISTERED) {
    Waiter consume(handle);
    consume.thread.join();
  }
  CloseSPDriver(handle);
  return 0;
}

int thread_lock(int seconds) {
  std::atomic<bool> locked{false};
  std::thread worker([&locked, seconds] {
    int fd = LockSharedMemory();
    if (fd < 0) {
      std::printf("lock failed\n");
      std::exit(2);
    }
    std::printf("locked pid %d\n", getpid());
    std::fflush(stdout);
    locked = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    UnLockSharedMemory(fd);
    std::exit(0);
  });
  worker.detach();
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pthread_exit(nullptr);  // the leader leaves; the worker keeps the process
}

int create_segment() {
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | 0666);
  if (id < 0) return 2;
  std::printf("segment %d\n", id);
  return 0;
}

int raise_buffer_size(int limit_ms) {
  SharedRegion* region = attach(0);
  if (region == nullptr) return 2;
  std::printf("raising\n");
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < end) {
    for (CallerRecord& record : region->Records)
      splink::protocol::store(record.BufferSize, SPLINK_MAX_BUFFER_KB * 1024);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  shmdt(region);
  return 0;
}

int withdrawals() {
  const SharedRegion* region = attach(SHM_RDONLY);
  if (region == nullptr) return 2;
  std::printf("pending:");
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h)
    if (splink::protocol::load(region->Records[h - 1].EventCancel) != 0) std::printf(" %d", h);
  std::printf("\n");
  shmdt(region);
  return 0;
}

int forge_service_pid(int pid, int limit_ms) {
  SharedRegion* region = attach(0);
  if (region == nullptr) return 2;
  std::int32_t service_pid = splink::protocol::load(region->ServicePid);
  splink::protocol::store(region->ServicePid, pid);
  std::printf("ServicePid %d, was %d\n", pid, service_pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(limit_ms));
  splink::protocol::store(region->ServicePid, service_pid);
  std::printf("ServicePid %d again\n", service_pid);
  shmdt(region);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "withdraw-and-die" && argc == 3) return withdraw_and_die(std::atoi(argv[2]));
  if (command == "naive-release" && argc == 3) return naive_release(std::atoi(argv[2]));
  if (command == "first-wait" && argc == 4) {
    return first_wait(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (command == "thread-lock" && argc == 3) return thread_lock(std::atoi(argv[2]));
  if (command == "create-segment" && argc == 2) return create_segment();
  if (command == "withdrawals" && argc == 2) return withdrawals();
  if (command == "raise-buffer-size" && argc == 3) return raise_buffer_size(std::atoi(argv[2]));
  if (command == "forge-service-pid" && argc == 4) {
    return forge_service_pid(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: ops_client withdraw-and-die NODE | naive-release HANDLE | "
               "first-wait NODE MS | thread-lock SECONDS | create-segment | raise-buffer-size MS | "
               "withdrawals | forge-service-pid PID MS\n");
  return 1;
}
