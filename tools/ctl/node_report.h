// Opening and closing a splink::Node with splinkctl's notes and result
// lines. The Node closes itself on every way out; these only report.
#ifndef SPLINKCTL_NODE_REPORT_H
#define SPLINKCTL_NODE_REPORT_H

#include <optional>
#include <splink.hpp>
#include <string>

#include "context.h"

namespace splinkctl {

// The library's return code behind a failure of the C++ layer.
inline int rc_of(const std::error_code& error) { return error.value(); }

// Node::open; a failure is reported as a result line, nullopt returned.
std::optional<splink::Node> open_node(Context& ctx, int node, int buffer_kb);
// Node::close; a failure is reported as a result line. Returns its code.
int close_node(Context& ctx, splink::Node& node);
// "node 0 handle 3", for notes.
std::string node_name(const splink::Node& node);

}  // namespace splinkctl

#endif
