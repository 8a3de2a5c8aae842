/*
 * Opens and closes one library handle, with a CallGuard around each library call; success becomes
 * a verbose note, a library failure a result line. open() keeps the node, handle and return code
 * for name(), close() and open_failure_exit(), and the destructor closes what is still open.
 */
#include "node_handle.h"

#include <splink.h>

#include "call_guard.h"
#include "format.h"

namespace splinkctl {

NodeHandle::~NodeHandle() {
  if (open_) close();
}

std::string NodeHandle::name() const {
  return "node " + std::to_string(node_) + " handle " + std::to_string(handle_);
}

int NodeHandle::open(int node, int buffer_kb) {
  node_ = node;
  buffer_kb_ = buffer_kb;
  ctx_.out.note(kVerboseSteps, "OpenSPDriverNode(node " + std::to_string(node) + ", " +
                                   std::to_string(buffer_kb) +
                                   " KB): waits for the relay service if it is not ready");
  int sp_count = 0;
  // Declared outside the block so that the guard is gone before the outcome is printed.
  int rc = kNotStarted;
  {
    CallGuard guard(ctx_, Call::kOpen, node);
    // On a refusal the library is not called and no result line is printed here.
    if (guard.refusal()) {
      open_rc_ = kNotStarted;
      return kNotStarted;
    }
    guard.start_progress();
    rc = OpenSPDriverNode(&handle_, buffer_kb, node, &sp_count, 0);
  }
  open_ = rc == RC_SUCCESS;
  open_rc_ = rc;
  std::string text = std::string("OpenSPDriverNode node ") + std::to_string(node) + ": " +
                     SplinkReturnCodeName(rc);
  if (open_) {
    ctx_.out.note(kVerboseSteps, text + ", handle " + std::to_string(handle_) + ", SpCount " +
                                     std::to_string(sp_count));
  } else {
    Json object = {{"kind", "open"}, {"node", node}, {"buffer_kb", buffer_kb}};
    object.update(rc_json(rc));
    ctx_.out.result(text, object, true);
  }
  return rc;
}

ExitCode NodeHandle::open_failure_exit() const {
  // Tested before the interrupt, so a refused open exits with kExitWaitLimit even when a signal
  // came too.
  if (open_rc_ == kNotStarted) return kExitWaitLimit;
  // A signal during the open ends the command as interrupted, whatever the
  // open returned after it.
  return ctx_.interrupts.requested() ? kExitInterrupted : kExitLibraryError;
}

int NodeHandle::close() {
  // Cleared whatever the library returns, so the destructor does not repeat a failed close.
  open_ = false;
  int rc = 0;
  {
    CallGuard guard(ctx_, Call::kClose, node_);
    // Unlike open(), this does not ask for a refusal: the close is attempted regardless.
    guard.start_progress();
    rc = CloseSPDriver(handle_);
  }
  std::string text = "CloseSPDriver " + name() + ": " + SplinkReturnCodeName(rc);
  if (rc == RC_SUCCESS) {
    ctx_.out.note(kVerboseSteps, text);
  } else {
    Json object = {{"kind", "close"}, {"node", node_}, {"handle", handle_}};
    object.update(rc_json(rc));
    ctx_.out.result(text, object, true);
  }
  return rc;
}

}  // namespace splinkctl
