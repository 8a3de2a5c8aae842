#include "region/access.h"

namespace splink {

namespace {
constexpr int kLockAttempts = 45;
}

AttachStatus RegionSession::attach() {
  int id = platform::shm_get(SPLINK_SHM_KEY, SPLINK_SHM_SIZE);
  if (id == -1) return AttachStatus::lookup_failed;
  segment_id_ = id;
  region_ = platform::shm_attach(id);
  return region_ ? AttachStatus::attached : AttachStatus::attach_failed;
}

bool RegionSession::lock() {
  lock_fd_ = LockSharedMemory();
  return lock_fd_ >= 0;
}

void RegionSession::unlock() {
  if (lock_fd_ < 0) return;
  UnLockSharedMemory(lock_fd_);
  lock_fd_ = -1;
}

void RegionSession::end() {
  if (region_) {
    platform::shm_detach(region_);
    region_ = nullptr;
  }
  unlock();
}

int enter_frame(RegionSession& session, FrameCodes codes) {
  if (session.attach() != AttachStatus::attached) return RC_SYSTEM_ERROR;
  if (wait_until_ready(session.region()) < 0) return codes.not_ready;
  if (!session.lock()) return codes.lock_failed;
  return RC_SUCCESS;
}

}  // namespace splink

using namespace splink;

int debug = 0;

int LockSharedMemory(void) {
  for (int attempt = 1;; ++attempt) {
    int fd = platform::lock_create(SPLINK_LOCK_PATH);
    if (fd >= 0) return fd;
    if (attempt >= kLockAttempts) return -1;
    platform::pause_seconds(1);
  }
}

int UnLockSharedMemory(int fd) {
  platform::file_close(fd);
  return platform::file_unlink(SPLINK_LOCK_PATH);
}
