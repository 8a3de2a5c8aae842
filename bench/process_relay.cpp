#include "process_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <splink.hpp>
#include <vector>

#include "common/hex.h"
#include "protocol/message.h"

namespace bench {

namespace {

using sptools::load;
using sptools::store;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Answers the request in the exchange area: the reply is the request itself
// (already in place from byte 2 on), with the heartbeat's Status byte set
// as the control word says.
void answer_request(SharedRegion* region, ResponderControl& control) {
  std::span<const uint8_t> request = sptools::framed_message(*region);
  if (request.size() <= splink::protocol::kStatusOffset) {
    sptools::complete_exchange(*region, load(region->CurrentHandle), 0, 0);
    return;
  }
  bool heartbeat = splink::protocol::is_heartbeat_request(request);
  region->ExchangeArea[sptools::kFrameLengthBytes + splink::protocol::kStatusOffset] =
      heartbeat ? static_cast<unsigned char>(load(control.heartbeat_status)) : 0;
  int handle = load(region->CurrentHandle);
  if (heartbeat && sptools::is_offered_handle(handle) &&
      __atomic_exchange_n(&control.stop_heartbeat, 0, __ATOMIC_ACQ_REL)) {
    store(sptools::record_of(*region, handle).HeartbeatActive, 0);
  }
  __atomic_add_fetch(&control.answers, 1, __ATOMIC_RELEASE);
  sptools::complete_exchange(*region, handle, static_cast<int32_t>(request.size()), 0);
}

// Maps or unmaps one page of the executable until `mappings` holds as many
// as the control word asks for. Same file, same offset: neighbouring
// mappings cannot merge, so each is a line of its own in /proc/PID/maps.
void follow_wanted_mappings(ResponderControl& control, std::vector<void*>& mappings) {
  size_t wanted = static_cast<size_t>(load(control.wanted_mappings));
  if (wanted == mappings.size()) return;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && mappings.size() < wanted) {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    if (page == MAP_FAILED) break;
    mappings.push_back(page);
  }
  if (fd >= 0) close(fd);
  for (; mappings.size() > wanted; mappings.pop_back()) munmap(mappings.back(), 4096);
  // Publishes the count reached, not the one wanted: if open or mmap fails it stays short, and the
  // next tick tries again.
  store(control.made_mappings, static_cast<int32_t>(mappings.size()));
}

[[noreturn]] void run_responder(SharedRegion* region, ResponderControl& control) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  const timespec tick{0, 2 * 1000 * 1000};
  int64_t inject_at = -1;
  std::vector<void*> mappings;
  for (;;) {
    // The signal is blocked and taken synchronously, so the answer runs as ordinary code, not in a
    // handler. The tick bounds the wait at about 2 ms when no signal comes.
    if (sigtimedwait(&usr1, nullptr, &tick) == SIGUSR1) answer_request(region, control);
    follow_wanted_mappings(control, mappings);
    int node = load(control.inject_event_node);
    if (node < 0) continue;
    // -1 means no deadline is set. A node first seen at 1000 ms with a delay of 50 is posted on
    // the first pass at or after 1050.
    if (inject_at < 0) inject_at = now_ms() + load(control.inject_after_ms);
    if (now_ms() < inject_at) continue;
    const unsigned char command[] = {0x11, 0x22};
    post_ring_event(region, node, command, sizeof command, 4);
    // Cleared only after the post; left set, the event would repeat after every delay.
    store(control.inject_event_node, -1);
    inject_at = -1;
  }
}

}  // namespace

void post_ring_event(SharedRegion* region, int node, const unsigned char* command,
                     int command_length, int data_length) {
  constexpr uint8_t kEventType = 3;
  const sptools::Bytes data(static_cast<size_t>(data_length), 0);
  splink::Message message =
      splink::Message::make(kEventType, {command, static_cast<size_t>(command_length)}, data)
          .value();
  sptools::post_ring_event(*region, node, message.bytes());
}

SharedRegion* attach_segment(int* segment_id) {
  int id = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | 0666);
  // shmat reports failure as -1, not null, so a failed shmget takes the same value and one check
  // covers both.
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
  control_ = new (shared) ResponderControl{0, -1, 0, 0, 0, 0, 0};
  sptools::bring_up(*region_, {.sp_count = 0, .ready_nodes = 0, .service_pid = getpid()});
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
  pid_t service = answer_exchanges ? responder_ : getpid();
  // The second bring-up offers the nodes only now, since the responder's pid is unknown until the
  // fork.
  sptools::bring_up(*region_, {.sp_count = nodes, .ready_nodes = nodes, .service_pid = service});
}

void ProcessRelay::set_file_mappings(int count) {
  store(control_->wanted_mappings, count);
  // Polls about once a millisecond and gives up after some 10000 tries. Without a responder, only
  // a count that already matches returns.
  for (int waited_ms = 0; load(control_->made_mappings) != count; ++waited_ms) {
    if (responder_ <= 0 || waited_ms > 10000) {
      std::fprintf(stderr, "set_file_mappings: the responder holds %d of %d mappings\n",
                   load(control_->made_mappings), count);
      std::exit(2);
    }
    usleep(1000);
  }
}

ProcessRelay::~ProcessRelay() {
  if (responder_ > 0) {
    // The responder is killed and reaped first, so it no longer uses the segment when that is
    // removed.
    kill(responder_, SIGKILL);
    waitpid(responder_, nullptr, 0);
  }
  shmdt(region_);
  shmctl(segment_id_, IPC_RMID, nullptr);
  munmap(control_, sizeof(ResponderControl));
}

}  // namespace bench
