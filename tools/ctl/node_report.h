// Opening and closing a splink::Node with splinkctl's notes and result
// lines. The Node closes itself on every way out; these only report.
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

// Node::open, after a pre-check that says what is wrong and how long the
// open will wait (and refuses it beyond --wait-limit), with progress lines
// while it waits. A failure is reported, nullopt returned, and `failure`
// (when given) set to the exit code: the wait limit, an interruption during
// the open, or the library's error.
std::optional<splink::Node> open_node(Context& ctx, int node, int buffer_kb,
                                      sptools::ExitStatus* failure = nullptr);
// Node::close, with progress lines while it waits; a failure is reported.
// Returns its code.
int close_node(Context& ctx, splink::Node& node);
// "node 0 handle 3", for notes.
std::string node_name(const splink::Node& node);

}  // namespace splinkctl

#endif
