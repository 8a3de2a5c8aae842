// One open handle on a node, closed on every way out: the library never
// reclaims the handles of a process that ends without closing them.
#ifndef SPLINKCTL_NODE_HANDLE_H
#define SPLINKCTL_NODE_HANDLE_H

#include "context.h"
#include "exit_codes.h"

namespace splinkctl {

class NodeHandle {
 public:
  explicit NodeHandle(Context& ctx) : ctx_(ctx) {}
  ~NodeHandle();
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;

  // OpenSPDriverNode, after a pre-check that says what is wrong and how long
  // the open will wait (and refuses it beyond --wait-limit), with progress
  // lines while it waits; reports a failure. Returns its code, or
  // kNotStarted when the pre-check refused the call.
  int open(int node, int buffer_kb);
  static constexpr int kNotStarted = -1;
  // The exit code for a failed open: the wait limit, an interruption during
  // the open, or the library's error.
  ExitCode open_failure_exit() const;
  // CloseSPDriver; reports a failure as a result line. Returns its code.
  int close();

  int handle() const { return handle_; }
  int node() const { return node_; }
  int buffer_bytes() const { return buffer_kb_ * 1024; }
  // "node 0 handle 3", for notes.
  std::string name() const;

 private:
  Context& ctx_;
  int handle_ = 0;
  int node_ = -1;
  int buffer_kb_ = 0;
  bool open_ = false;
  int open_rc_ = 0;
};

}  // namespace splinkctl

#endif
