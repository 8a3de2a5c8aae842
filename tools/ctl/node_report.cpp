#include "node_report.h"

#include "diagnosis.h"
#include "format.h"

namespace splinkctl {

std::string node_name(const splink::Node& node) {
  return "node " + std::to_string(node.node()) + " handle " + std::to_string(node.handle());
}

std::optional<splink::Node> open_node(Context& ctx, int node, int buffer_kb,
                                      sptools::ExitStatus* failure) {
  ctx.out.note(kVerboseSteps, "OpenSPDriverNode(node " + std::to_string(node) + ", " +
                                  std::to_string(buffer_kb) +
                                  " KB): waits for the relay service if it is not ready");
  CallGuard guard(ctx, Call::kOpen, node);
  if (std::optional<sptools::ExitStatus> refused = guard.refusal()) {
    if (failure != nullptr) *failure = *refused;
    return std::nullopt;
  }
  guard.start_progress();
  auto opened = splink::Node::open(node, buffer_kb);
  guard.stop_progress();
  int rc = opened ? RC_SUCCESS : rc_of(opened.error());
  // A signal during the open ends the command as interrupted, whatever the
  // open returned after it.
  if (failure != nullptr)
    *failure = ctx.interrupts.requested() ? sptools::kExitInterrupted : sptools::kExitLibraryError;
  std::string text = std::string("OpenSPDriverNode node ") + std::to_string(node) + ": " +
                     SplinkReturnCodeName(rc);
  if (opened) {
    ctx.out.note(kVerboseSteps, text + ", handle " + std::to_string(opened->handle()));
    return std::move(*opened);
  }
  Json object = {{"kind", "open"}, {"node", node}, {"buffer_kb", buffer_kb}};
  object.update(rc_json(rc));
  ctx.out.result(text, object, true);
  return std::nullopt;
}

int close_node(Context& ctx, splink::Node& node) {
  std::string name = node_name(node);
  int handle = node.handle(), number = node.node();
  CallGuard guard(ctx, Call::kClose, number);
  guard.start_progress();
  auto closed = node.close();
  guard.stop_progress();
  int rc = closed ? RC_SUCCESS : rc_of(closed.error());
  std::string text = "CloseSPDriver " + name + ": " + SplinkReturnCodeName(rc);
  if (closed) {
    ctx.out.note(kVerboseSteps, text);
  } else {
    Json object = {{"kind", "close"}, {"node", number}, {"handle", handle}};
    object.update(rc_json(rc));
    ctx.out.result(text, object, true);
  }
  return rc;
}

}  // namespace splinkctl
