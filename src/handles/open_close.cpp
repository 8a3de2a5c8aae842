// Opening a handle on a node, the node-count query, and closing.
#include "region/access.h"
#include "region/diagnostics.h"

using namespace splink;

namespace {

constexpr unsigned kNodePauseSeconds = protocol::kOpenNodePauseSeconds;

// Folds both attach failures into false. They differ only in the debug message, and the caller
// turns either one into RC_SYSTEM_ERROR.
bool attach_for_open(RegionSession& session) {
  switch (session.attach()) {
    case AttachStatus::lookup_failed:
      SPLINK_DEBUG_LOG(" shmget() failed, returning RC_SYSTEM_ERROR.\n");
      return false;
    case AttachStatus::attach_failed:
      SPLINK_DEBUG_LOG(" shmat() failed, returning RC_SYSTEM_ERROR.\n");
      return false;
    case AttachStatus::attached:
      break;
  }
  SPLINK_DEBUG_LOG(
      "alloc/attach shared mem; sizes = %x, %x, %x, %x, %x.\n",
      static_cast<unsigned>(sizeof(SharedRegion)), 4u, static_cast<unsigned>(sizeof(NodeBlock)),
      static_cast<unsigned>(sizeof(CallerRecord)), static_cast<unsigned>(sizeof(HandleSlot)));
  return true;
}

// Serves the query form of an open, where the caller passes a null handle pointer. It reads one
// word, without the lock and without waiting for readiness, so the count is whatever the region
// holds at that moment.
int answer_node_count(SharedRegion* region, int* NumMultiNodes) {
  if (!NumMultiNodes) {
    SPLINK_DEBUG_LOG(
        "Invalid pointer to NumMultiNodes passed by caller, returning "
        "RC_INVALID_HANDLE.\n");
    return RC_INVALID_HANDLE;
  }
  int32_t count = load(region->SpCount);
  SPLINK_DEBUG_LOG("Entered OpenSPDriverNode, returning SpCount, SpCount = %i.\n", count);
  *NumMultiNodes = count;
  return RC_SUCCESS;
}

// Waits for readiness and then for the node's State to read 1, on one budget
// of 45 pauses: one second each while not ready, two seconds each for the node.
int wait_for_service_and_node(SharedRegion* region, uint32_t node) {
  // The pauses already spent carry over into the node loop below. If readiness took 40 of the 45,
  // the node gets five more of two seconds each, and the fifth brings the count to 45 and ends the
  // call with RC_OPEN_FAILED.
  int pauses = wait_until_ready(region);
  if (pauses < 0) {
    // Readiness is read again only to choose the message; both cases return RC_TIMEOUT.
    if (region_readiness(region) == protocol::Readiness::kNoSp)
      SPLINK_DEBUG_LOG(
          "OpenSpDriverNode() Could not find a valid SP device in the system, "
          "returning RC_TIMEOUT.\n");
    else
      SPLINK_DEBUG_LOG("OpenSpDriverNode() Detected SP reset in progress, returning RC_TIMEOUT.\n");
    return RC_TIMEOUT;
  }
  using protocol::node_step;
  using protocol::node_verdict;
  constexpr auto kOpen = protocol::Call::kOpen;
  // Must come before node_block, which takes the caller's number to find the block. Because it
  // follows the readiness wait, a bad node on a region that never becomes ready is reported as
  // RC_TIMEOUT.
  if (!protocol::is_node(node)) {
    SPLINK_DEBUG_LOG("Detected an invalid node, node = %i, returning RC_OPEN_FAILED.\n",
                     static_cast<int>(node));
    return node_step(kOpen, protocol::NodeVerdict::kNoSuchNode).rc;
  }
  // A reference into the shared region, not a copy, so each pass of the loop loads the current
  // State.
  const int32_t& state = node_block(region, static_cast<int32_t>(node)).State;
  while (node_step(kOpen, node_verdict(node, load(state))).kind == protocol::NodeStep::kWait) {
    platform::pause_seconds(kNodePauseSeconds);
    if (++pauses >= kReadinessPauses) {
      SPLINK_DEBUG_LOG("Detected an invalid node state, State = %i.\n", load(state));
      return RC_OPEN_FAILED;
    }
  }
  return RC_SUCCESS;
}

// Looks for a record that matches both process and node, so one process may hold handles on
// different nodes but not two on the same node. Call it with the lock held, and keep the lock
// until AddCaller has run; otherwise two threads of one process could both find nothing and both
// open the node.
bool already_open(SharedRegion* region, int pid, uint32_t node) {
  for (int handle = 1; handle <= SPLINK_MAX_HANDLE; ++handle) {
    const CallerRecord& record = record_of(region, handle);
    if (load(record.Pid) == pid && load(record.Node) == static_cast<int32_t>(node)) return true;
  }
  return false;
}

// The part of the open that holds the lock. Releases it before the messages
// that report the release.
int open_under_lock(RegionSession& session, int* handle, uint32_t bufferKB, uint32_t node,
                    int* NumMultiNodes) {
  SharedRegion* region = session.region();
  SPLINK_DEBUG_LOG("OpenUsbSPDriverNode() Locked shared memory.\n");
  int pid = platform::current_pid();
  SPLINK_DEBUG_PRINT("SPLINK: OpenSpDriverNode() callers pid = %i. \n", pid);
  if (already_open(region, pid, node)) {
    SPLINK_DEBUG_PRINT(
        "SPLINK: PID already has an open handle to the driver, returning "
        "RC_ALREADY_OPEN.\n");
    session.end();
    SPLINK_DEBUG_LOG("Already Open Exit - OpenUsbSPDriverNode() unlocked shared memory.\n");
    return RC_ALREADY_OPEN;
  }
  int rc = RC_SUCCESS;
  int new_handle = GetHandle(region);
  if (new_handle < 0) {
    SPLINK_DEBUG_LOG("Could not get a handle, returning RC_OPEN_FAILED.\n");
    rc = RC_OPEN_FAILED;
  } else if (AddCaller(region, pid, static_cast<int>(bufferKB), static_cast<int>(node),
                       new_handle) != 0) {
    SPLINK_DEBUG_LOG(
        "AddCaller() could not add this caller to the caller list, returning "
        "RC_OPEN_FAILED.\n");
    RemoveCaller(region, new_handle, pid);
    rc = RC_OPEN_FAILED;
  } else {
    // The caller's outputs are written only on this branch, so a failed open leaves both variables
    // as they were. The count is optional here, unlike in the query form.
    if (NumMultiNodes) *NumMultiNodes = load(region->SpCount);
    *handle = new_handle;
    SPLINK_DEBUG_LOG("Successfully opened Service Processor USB node %i.\n",
                     static_cast<int>(node));
  }
  session.end();
  SPLINK_DEBUG_LOG("OpenUsbSPDriverNode() unlocked shared memory.\n");
  return rc;
}

}  // namespace

int OpenUsbSPDriverNode(int* handle, uint32_t bufferKB, uint32_t node, int* NumMultiNodes,
                        int /*reserved*/) {
  SPLINK_DEBUG_LOG(" ENTERING OpenUsbSPDriverNode - 32.\n");
  // The size is unsigned, so a negative value from the int wrappers below fails the upper bound:
  // -1 arrives as 4294967295. The check also applies to the query form, which needs a valid size
  // although it opens nothing.
  if (bufferKB == 0 || bufferKB > SPLINK_MAX_BUFFER_KB) {
    SPLINK_DEBUG_LOG(" Invalid buffer size.\n");
    return RC_INVALID_BUFFER;
  }
  RegionSession session;
  if (!attach_for_open(session)) return RC_SYSTEM_ERROR;
  // Branches off before any wait or lock, so the query ignores the node argument.
  if (!handle) return answer_node_count(session.region(), NumMultiNodes);
  // Waits before taking the lock, since a wait of many seconds under it would stall every other
  // caller.
  int rc = wait_for_service_and_node(session.region(), node);
  if (rc != RC_SUCCESS) return rc;
  if (!session.lock()) {
    SPLINK_DEBUG_LOG(
        "OpenUsbSPDriverNode() Could not get shared memory access, returning "
        "RC_TIEMOUT.\n");
    return RC_TIMEOUT;
  }
  return open_under_lock(session, handle, bufferKB, node, NumMultiNodes);
}

int OpenSPDriverNode(int* handle, int bufferKB, int node, int* NumMultiNodes, int reserved) {
  return OpenUsbSPDriverNode(handle, static_cast<uint32_t>(bufferKB), static_cast<uint32_t>(node),
                             NumMultiNodes, reserved);
}

// Opens node 0 with no count pointer. A null handle therefore reaches answer_node_count with
// nowhere to store the count and returns RC_INVALID_HANDLE.
int OpenSPDriver(int* handle, int bufferKB, int reserved) {
  return OpenUsbSPDriverNode(handle, static_cast<uint32_t>(bufferKB), 0, nullptr, reserved);
}

int CloseSPDriver(int handle) {
  RegionSession session;
  int rc = enter_frame(session, protocol::frame_codes(protocol::Call::kClose));
  if (rc != RC_SUCCESS) return rc;
  SharedRegion* region = session.region();
  // The caller's record goes first, matched against this process's pid. If that is refused, the
  // handle number is not freed, so a failed close does not release a number still in use.
  if (RemoveCaller(region, handle, platform::current_pid()) != 0) return RC_INVALID_HANDLE;
  return FreeHandle(region, handle) == 0 ? RC_SUCCESS : RC_INVALID_HANDLE;
}
