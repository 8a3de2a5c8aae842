// Opening and closing a splink::Node with splinkctl's pre-check, progress
// lines and result lines. The Node closes itself on every way out; these
// only report.
#ifndef SPLINKCTL_NODE_REPORT_H
#define SPLINKCTL_NODE_REPORT_H

#include <optional>
#include <splink.hpp>
#include <string>

#include "common/exit_codes.h"
#include "context.h"

namespace splinkctl {

// The library's return code behind a failure of the C++ layer.
inline int rc_of(const std::error_code& error) { return error.value(); }

// Node::open, refused as the pre-check says (CallGuard). A failure is
// reported, nullopt returned, and `failure` (when given) set to the exit
// code: the refusal's, an interruption during the open, or the library's error.
std::optional<splink::Node> open_node(Context& ctx, int node, int buffer_kb,
                                      sptools::ExitStatus* failure = nullptr);
// Node::close; a failure is reported. Returns its code.
int close_node(Context& ctx, splink::Node& node);
// "node 0 handle 3", for notes.
std::string node_name(const splink::Node& node);

}  // namespace splinkctl

#endif
