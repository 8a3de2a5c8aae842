#include "segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "protocol/relay_side.h"

namespace sprelay {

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
  // A client that finds no segment creates an all-zero one and waits in it
  // for a relay service. No relay service ever filled it: it is ours once we
  // do, and left behind after us it would only be an empty segment nobody
  // removes.
  // Never one of another user's, which a takeover may serve but not remove.
  uid_t owner = 0, creator = 0;
  found_unfilled_ = !created_ && owners(owner, creator) && owner == geteuid() &&
                    creator == geteuid() && sptools::load(region_->ServicePid) <= 0 &&
                    sptools::load(region_->SpCount) == 0;
}

Segment::~Segment() { shmdt(region_); }

void Segment::bring_up(int nodes, int service_pid) {
  sptools::bring_up(*region_,
                    {.sp_count = nodes, .ready_nodes = nodes, .service_pid = service_pid});
}

void Segment::withdraw() { sptools::withdraw_service(*region_); }

bool Segment::owners(uid_t& owner, uid_t& creator) const {
  shmid_ds info{};
  if (shmctl(id_, IPC_STAT, &info) != 0) return false;
  owner = info.shm_perm.uid;
  creator = info.shm_perm.cuid;
  return true;
}

int Segment::service_pid() const { return sptools::load(region_->ServicePid); }

void Segment::remove() {
  if (ours_to_remove()) shmctl(id_, IPC_RMID, nullptr);
}

}  // namespace sprelay
