#include "process_relay.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {

namespace {

constexpr unsigned char kHeartbeatCommand[] = {4, 3, 6};
constexpr int kStatusByte = 4;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Answers the request in the exchange area: the reply is the request itself
// (already in place from byte 2 on), with the heartbeat's Status byte set
// as the control word says.
void answer_request(SharedRegion* region, ResponderControl& control) {
  unsigned char* area = region->ExchangeArea;
  int frame_length = (area[0] << 8) | area[1];
  int message_length = frame_length - 1;
  unsigned char* message = area + 2;
  bool heartbeat = message_length >= 9 && std::memcmp(message + 6, kHeartbeatCommand, 3) == 0;
  message[kStatusByte] =
      heartbeat ? static_cast<unsigned char>(load_word(control.heartbeat_status)) : 0;
  int handle = load_word(region->CurrentHandle);
  if (handle >= 1 && handle <= SPLINK_MAX_HANDLE) {
    CallerRecord& record = region->Records[handle - 1];
    store_word(record.ExchangeStatus, 0);
    if (heartbeat && __atomic_exchange_n(&control.stop_heartbeat, 0, __ATOMIC_ACQ_REL))
      store_word(record.HeartbeatActive, 0);
  }
  store_word(region->FrameLength, message_length);
  __atomic_add_fetch(&control.answers, 1, __ATOMIC_RELEASE);
  store_word(region->IoComplete, 1);
}

[[noreturn]] void run_responder(SharedRegion* region, ResponderControl& control) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  const timespec tick{0, 2 * 1000 * 1000};
  int64_t inject_at = -1;
  for (;;) {
    if (sigtimedwait(&usr1, nullptr, &tick) == SIGUSR1) answer_request(region, control);
    int node = load_word(control.inject_event_node);
    if (node < 0) continue;
    if (inject_at < 0) inject_at = now_ms() + load_word(control.inject_after_ms);
    if (now_ms() < inject_at) continue;
    const unsigned char command[] = {0x11, 0x22};
    post_ring_event(region, node, command, sizeof command, 4);
    store_word(control.inject_event_node, -1);
    inject_at = -1;
  }
}

}  // namespace

bool in_private_ipc_namespace() {
  // run-private.sh records the namespace it started from; /proc/1/ns is not
  // always readable, so that record is the reference.
  const char* host = std::getenv("SPLINK_HOST_IPC_NS");
  char own[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/ns/ipc", own, sizeof own - 1);
  return host && *host && n > 0 && std::strcmp(own, host) != 0;
}

void require_private_namespace(const char* program) {
  if (in_private_ipc_namespace()) return;
  std::fprintf(stderr,
               "%s: refusing to run in the host's IPC namespace (it would use the host's "
               "segment 0x44B4); run it through bench/run-private.sh\n",
               program);
  std::exit(2);
}

void fill_as_relay(SharedRegion* region, int nodes, pid_t service_pid) {
  store_word(region->SpCount, 0);
  store_word(region->ResetInProgress, 0);
  store_word(region->CurrentHandle, -1);
  store_word(region->CurrentNode, -1);
  store_word(region->CurrentExtra, -1);
  store_word(region->IoComplete, 0);
  store_word(region->ResetEventCode, 0);
  store_word(region->ResetEventNode, -1);
  store_word(region->ServicePid, service_pid);
  for (int h = 1; h <= SPLINK_HANDLE_SLOTS; ++h) store_word(region->Slots[h].Free, 1);
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    std::memset(&region->Records[h - 1], 0, sizeof(CallerRecord));
    store_word(region->Records[h - 1].Pid, -1);
    store_word(region->Records[h - 1].Node, -1);
  }
  for (int n = 0; n < SPLINK_NODE_COUNT; ++n) {
    std::memset(&region->Nodes[n], 0, sizeof(NodeBlock));
    store_word(region->Nodes[n].State, n < nodes ? 1 : 0);
  }
  store_word(region->SpCount, nodes);  // last: readiness follows the rest
}

void post_ring_event(SharedRegion* region, int node, const unsigned char* command,
                     int command_length, int data_length) {
  NodeBlock& block = region->Nodes[node];
  int32_t slot = load_word(block.EventWriteIndex);
  unsigned char* message = block.EventRing[slot];
  std::memset(message, 0, SPLINK_RING_SLOT_SIZE);
  message[0] = 3;  // Type: event
  message[1] = static_cast<unsigned char>(command_length);
  message[2] = static_cast<unsigned char>(data_length & 0xFF);
  message[3] = static_cast<unsigned char>(data_length >> 8);
  std::memcpy(message + 6, command, static_cast<size_t>(command_length));
  store_word(block.EventWriteIndex, (slot + 1) % SPLINK_RING_SLOTS);
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    CallerRecord& record = region->Records[h - 1];
    if (load_word(record.EventWaiting) == 1 && load_word(record.EventNode) == node)
      store_word(record.EventReady, 1);
  }
}

void post_reset_event(SharedRegion* region, int node, int code) {
  store_word(region->ResetEventNode, node);
  store_word(region->ResetEventCode, code);
}

SharedRegion* attach_segment(int* segment_id) {
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | 0666);
  void* address = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    std::perror("segment 0x44B4");
    std::exit(2);
  }
  if (segment_id) *segment_id = id;
  return static_cast<SharedRegion*>(address);
}

ProcessRelay::ProcessRelay(int nodes, bool answer_exchanges) {
  region_ = attach_segment(&segment_id_);
  void* shared = mmap(nullptr, sizeof(ResponderControl), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  control_ = new (shared) ResponderControl{0, -1, 0, 0, 0};
  fill_as_relay(region_, 0, getpid());
  if (answer_exchanges) {
    // Blocked before the fork, so no SIGUSR1 can reach the child unhandled.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    responder_ = fork();
    if (responder_ == 0) run_responder(region_, *control_);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    if (responder_ < 0) {
      std::perror("fork");
      std::exit(2);
    }
  }
  fill_as_relay(region_, nodes, answer_exchanges ? responder_ : getpid());
}

ProcessRelay::~ProcessRelay() {
  if (responder_ > 0) {
    kill(responder_, SIGKILL);
    waitpid(responder_, nullptr, 0);
  }
  shmdt(region_);
  shmctl(segment_id_, IPC_RMID, nullptr);
  munmap(control_, sizeof(ResponderControl));
}

}  // namespace bench
