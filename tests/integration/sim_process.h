// The integration tests' view of the shared harness (tests/support): the
// simulator, the segment, children and polling, with a control call that
// fails the test unless the simulator answers "ok".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "simulator.h"

namespace splink::integration {

using support::ControlReply;
using support::eventually;
using support::in_private_namespace;
using support::run_in_child;
using support::run_simulator_binary;
using support::SegmentView;
using support::wait_for_child;

class SimProcess : public support::SimProcess {
 public:
  using support::SimProcess::SimProcess;

  // As command(), failing the test unless the answer is "ok".
  std::string ctl(const std::string& line) const {
    ControlReply reply = command(line);
    EXPECT_TRUE(reply.ok) << line << ": " << reply.text;
    return reply.text;
  }
};

}  // namespace splink::integration
