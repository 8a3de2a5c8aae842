// A region as the relay service leaves it after start-up, and a fake pid
// check, for the status and recover tests.
#ifndef SPLINKCTL_TESTS_OPS_FIXTURE_H
#define SPLINKCTL_TESTS_OPS_FIXTURE_H

#include <splink.h>

#include <map>
#include <memory>

#include "probe.h"
#include "protocol/relay_side.h"

namespace splinkctl::testing {

inline constexpr int kServicePid = 100;

// The relay side's own bring-up (protocol/relay_side.h), so the tests see
// the region exactly as the simulator leaves it.
inline std::unique_ptr<SharedRegion> ready_region(int nodes = 2) {
  auto region = std::make_unique<SharedRegion>();
  sptools::bring_up(*region, {.sp_count = nodes, .ready_nodes = nodes, .service_pid = kServicePid});
  return region;
}

// A handle as an open leaves it.
inline void take_handle(SharedRegion& region, int handle, int pid, int node) {
  using sptools::store;
  store(region.Slots[handle].Free, 0);
  CallerRecord& r = sptools::record_of(region, handle);
  store(r.Pid, pid);
  store(r.Node, node);
  store(r.BufferSize, 4096);
  store(r.ExchangeStatus, -1);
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
