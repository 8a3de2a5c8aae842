// The handle table and caller records. These building blocks run inside
// their caller's access frame, with the lock held; none waits or logs.
#include "region/parts.h"

using namespace splink;

// Takes the lowest handle whose Free word is nonzero and clears that word to claim it. The test
// and the store are separate steps, so the caller's lock is what stops two openers getting the
// same handle. Returns -1 when none is free.
int GetHandle(SharedRegion* region) {
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    HandleSlot& slot = slot_of(region, handle);
    if (load(slot.Free) != 0) {
      store(slot.Free, 0);
      return handle;
    }
  }
  return -1;
}

int FreeHandle(SharedRegion* region, int handle) {
  if (!is_usable_handle(handle)) return -1;
  store(slot_of(region, handle).Free, 1);
  return 0;
}

int AddCaller(SharedRegion* region, int pid, int bufferKB, int node, int handle) {
  if (!is_usable_handle(handle)) return -1;
  CallerRecord& record = record_of(region, handle);
  store(record.ExchangeStatus, -1);
  store(record.Pid, pid);
  // Kilobytes become bytes: 4 gives 4 << 10 = 4096. The shift is done unsigned.
  store(record.BufferSize, static_cast<int32_t>(static_cast<uint32_t>(bufferKB) << 10));
  store(record.Node, node);
  return 0;
}

int RemoveCaller(SharedRegion* region, int handle, int pid) {
  if (!is_usable_handle(handle)) return -1;
  CallerRecord& record = record_of(region, handle);
  // Only the pid on record can clear it. Pid then becomes -1, so repeating the call with the same
  // process id fails.
  if (load(record.Pid) != pid) return -1;
  store(record.Node, -1);
  store(record.Pid, -1);
  return 0;
}

int GetNodeFromHandle(SharedRegion* region, int handle) {
  if (!is_usable_handle(handle)) return -1;
  return load(record_of(region, handle).Node);
}

int ValidateCaller(SharedRegion* region, int handle, int pid) {
  if (!is_usable_handle(handle)) return 1;
  if (load(slot_of(region, handle).Free) != 0) return 1;
  CallerRecord& record = record_of(region, handle);
  if (load(record.Pid) != pid) return 1;
  // The node and handle are published in the region only after every check has passed; a refused
  // caller leaves both words unchanged.
  store(region->CurrentNode, load(record.Node));
  store(region->CurrentHandle, handle);
  return 0;
}
