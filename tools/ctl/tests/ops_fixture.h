// A region as the relay service leaves it after start-up, and a fake pid
// check, for the status and recover tests.
#ifndef SPLINKCTL_TESTS_OPS_FIXTURE_H
#define SPLINKCTL_TESTS_OPS_FIXTURE_H

#include <splink.h>

#include <cstring>
#include <map>
#include <memory>

#include "probe.h"

namespace splinkctl::testing {

inline constexpr int kServicePid = 100;

inline std::unique_ptr<SharedRegion> ready_region(int nodes = 2) {
  auto region = std::make_unique<SharedRegion>();
  std::memset(region.get(), 0, sizeof(SharedRegion));
  region->ServicePid = kServicePid;
  region->CurrentHandle = region->CurrentNode = region->CurrentExtra = -1;
  region->ResetEventNode = -1;
  for (int h = 1; h <= SPLINK_MAX_HANDLE; ++h) {
    region->Slots[h].Free = 1;
    region->Records[h - 1].Pid = -1;
    region->Records[h - 1].Node = -1;
  }
  for (int n = 0; n < nodes; ++n) region->Nodes[n].State = 1;
  region->SpCount = nodes;
  return region;
}

// A handle as an open leaves it, with a registration for events.
inline void take_handle(SharedRegion& region, int handle, int pid, int node) {
  region.Slots[handle].Free = 0;
  CallerRecord& r = region.Records[handle - 1];
  r.Pid = pid;
  r.Node = node;
  r.BufferSize = 4096;
  r.ExchangeStatus = -1;
}

// Pids listed as alive exist, every other pid is gone.
struct FakePids {
  std::map<int, probe::PidStatus> known;
  probe::PidStatus operator()(std::int32_t pid) const {
    if (pid <= 0) return probe::PidStatus::kNotAPid;
    auto it = known.find(pid);
    return it == known.end() ? probe::PidStatus::kGone : it->second;
  }
};

inline FakePids alive(std::initializer_list<int> pids) {
  FakePids fake;
  for (int pid : pids) fake.known[pid] = probe::PidStatus::kAlive;
  return fake;
}

inline probe::LockInfo no_lock() {
  probe::LockInfo lock;
  lock.directory_exists = lock.directory_writable = true;
  return lock;
}

inline probe::LockInfo lock_file(double age, std::vector<int> holders, bool complete = true) {
  probe::LockInfo lock = no_lock();
  lock.present = true;
  lock.device = 1;
  lock.inode = 42;
  lock.change_time_ns = 1000;
  lock.age_seconds = age;
  lock.holders_found = std::move(holders);
  lock.holders_complete = complete;
  lock.holders_looked = true;
  return lock;
}

}  // namespace splinkctl::testing

#endif
