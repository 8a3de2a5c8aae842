/*
 * Implements the session over a lock that is simply a file's existence: exclusive creation takes
 * it and unlinking releases it. Every way of locking goes through take_lock_file, differing in who
 * supplies the tries. enter_frame attaches first because readiness is read from the region, and on
 * failure leaves cleanup to the session.
 */
#include "region/access.h"

namespace splink {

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

bool RegionSession::lock(int* tries_left) {
  lock_fd_ = take_lock_file(tries_left);
  return lock_fd_ >= 0;
}

int take_lock_file(int* tries_left) {
  while (*tries_left > 0) {
    int fd = platform::lock_create(SPLINK_LOCK_PATH);
    // A successful try is counted too. With one try left, a failure returns -1 without a further
    // pause.
    --*tries_left;
    if (fd >= 0) return fd;
    if (*tries_left == 0) break;
    platform::pause_seconds(1);
  }
  return -1;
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

int LockSharedMemory(void) {
  int tries_left = kLockAttempts;
  return take_lock_file(&tries_left);
}

int UnLockSharedMemory(int fd) {
  platform::file_close(fd);
  return platform::file_unlink(SPLINK_LOCK_PATH);
}
