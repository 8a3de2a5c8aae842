// The shared segment as the relay service owns it: obtained at start-up,
// brought into its working state, withdrawn and (by default) removed at exit
// when it is this process's: created here, or found as a client leaves it
// when no relay service runs (all zero, never brought up).
#pragma once

#include <sys/types.h>

#include "splink.h"

namespace sprelay {

class Segment {
 public:
  // Obtains (creating if needed) and attaches the segment; throws
  // std::system_error when the system refuses, e.g. an existing segment under
  // the key that is smaller than the layout.
  Segment();
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  SharedRegion& region() { return *region_; }
  // Whether this process created the segment (rather than finding it).
  bool created() const { return created_; }
  // Whether exit removes it: created here, or found never brought up.
  bool ours_to_remove() const { return created_ || found_unfilled_; }
  // The segment's owner and creator (IPC_STAT); false when the system does
  // not say. Either of them may remove the segment at any time.
  bool owners(uid_t& owner, uid_t& creator) const;
  // The ServicePid word as it stands (outside input: any process may write it).
  int service_pid() const;

  // Starts from a clean region and publishes `nodes` ready nodes: every word
  // the library relies on is in place before SpCount becomes nonzero.
  void bring_up(int nodes, int service_pid);
  // Tells every client that no SP is reachable any more.
  void withdraw();
  // Marks the segment for removal once the last process detaches; only a
  // segment that is ours to remove.
  void remove();

 private:
  int id_ = -1;
  bool created_ = false;
  bool found_unfilled_ = false;
  SharedRegion* region_ = nullptr;
};

}  // namespace sprelay
