#include "segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared_words.h"

namespace sprelay {

namespace {

void reset_header(SharedRegion& region, int service_pid) {
  store(region.ServicePid, service_pid);
  store(region.ResetInProgress, 0);
  store(region.IoComplete, 0);
  store(region.CurrentHandle, -1);
  store(region.CurrentNode, -1);
  store(region.CurrentExtra, -1);
  store(region.ResetEventCode, 0);
  store(region.ResetEventNode, -1);
}

// Handles 1..255 free, with records that read as closed. Slot 256 stays
// taken: its record would overlay node 0's block.
void offer_handles(SharedRegion& region) {
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    store(region.Slots[handle].Free, 1);
    CallerRecord& record = record_of(region, handle);
    store(record.Pid, -1);
    store(record.Node, -1);
  }
}

void set_node_states(SharedRegion& region, int nodes) {
  for (int node = 0; node < SPLINK_NODE_COUNT; ++node) {
    store(region.Nodes[node].State, node < nodes ? 1 : 0);
  }
}

}  // namespace

Segment::Segment() {
  // Created here only if absent, so that exit removes only a segment of ours.
  id_ = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
  created_ = id_ >= 0;
  if (!created_ && errno == EEXIST) id_ = shmget(SPLINK_SHM_KEY, SPLINK_SHM_SIZE, 0666);
  if (id_ < 0) throw std::system_error(errno, std::generic_category(), "shmget");
  void* address = shmat(id_, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    int error = errno;
    if (created_) shmctl(id_, IPC_RMID, nullptr);
    errno = error;
    throw std::system_error(errno, std::generic_category(), "shmat");
  }
  region_ = static_cast<SharedRegion*>(address);
}

Segment::~Segment() { shmdt(region_); }

void Segment::bring_up(int nodes, int service_pid) {
  // Clients that find SpCount 0 keep waiting while the region is rebuilt.
  store(region_->SpCount, 0);
  std::memset(region_, 0, sizeof(SharedRegion));
  reset_header(*region_, service_pid);
  offer_handles(*region_);
  set_node_states(*region_, nodes);
  store(region_->SpCount, nodes);
}

void Segment::withdraw() { store(region_->SpCount, 0); }

int Segment::service_pid() const { return load(region_->ServicePid); }

void Segment::remove() {
  if (created_) shmctl(id_, IPC_RMID, nullptr);
}

}  // namespace sprelay
