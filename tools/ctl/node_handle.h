// One open handle on a node, closed on every way out: the library never
// reclaims the handles of a process that ends without closing them.
#ifndef SPLINKCTL_NODE_HANDLE_H
#define SPLINKCTL_NODE_HANDLE_H

#include <splink.h>

#include <algorithm>

#include "context.h"

namespace splinkctl {

class NodeHandle {
 public:
  explicit NodeHandle(Context& ctx) : ctx_(ctx) {}
  ~NodeHandle();
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  // OpenSPDriverNode; reports a failure as a result line. Returns its code.
  int open(int node, int buffer_kb);
  // CloseSPDriver; reports a failure as a result line. Returns its code.
  int close();

  int handle() const { return handle_; }
  int node() const { return node_; }
  int buffer_bytes() const { return buffer_kb_ * 1024; }
  // What to hand the library: the handle's buffer size, and never less than
  // the most it can write whatever the segment holds (its BufferSize word
  // can be raised by any local process).
  int reply_buffer_bytes() const { return std::max(buffer_bytes(), SPLINK_MAX_REPLY_LENGTH); }
  int event_buffer_bytes() const { return std::max(buffer_bytes(), SPLINK_RING_SLOT_SIZE); }
  // "node 0 handle 3", for notes.
  std::string name() const;

 private:
  Context& ctx_;
  int handle_ = 0;
  int node_ = -1;
  int buffer_kb_ = 0;
  bool open_ = false;
};

}  // namespace splinkctl

#endif
