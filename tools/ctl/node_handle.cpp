#include "node_handle.h"

#include <splink.h>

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
  int rc = OpenSPDriverNode(&handle_, buffer_kb, node, &sp_count, 0);
  open_ = rc == RC_SUCCESS;
  std::string text = std::string("OpenSPDriverNode node ") + std::to_string(node) + ": " +
                     SplinkReturnCodeName(rc);
  if (open_) {
    ctx_.out.note(kVerboseSteps, text + ", handle " + std::to_string(handle_) + ", SpCount " +
                                     std::to_string(sp_count));
  } else {
    Json object = {{"kind", "open"}, {"node", node}, {"buffer_kb", buffer_kb}};
    object.update(rc_json(rc));
    ctx_.out.result(text, object);
  }
  return rc;
}

int NodeHandle::close() {
  open_ = false;
  int rc = CloseSPDriver(handle_);
  std::string text = "CloseSPDriver " + name() + ": " + SplinkReturnCodeName(rc);
  if (rc == RC_SUCCESS) {
    ctx_.out.note(kVerboseSteps, text);
  } else {
    Json object = {{"kind", "close"}, {"node", node_}, {"handle", handle_}};
    object.update(rc_json(rc));
    ctx_.out.result(text, object);
  }
  return rc;
}

}  // namespace splinkctl
