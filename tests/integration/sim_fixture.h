// The fixture of every integration test: a private namespace check, a fresh
// simulator per test (the shared launcher of tests/support, with a control
// call that fails the test unless the simulator answers "ok"), and helpers
// over the real library.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "simulator.h"
#include "splink.h"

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

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_private_namespace())
        << "run integration tests through in_private_namespace.sh: they create the "
           "relay service's segment and lock file";
    sim_.emplace(SimulatorArgs());
    ASSERT_TRUE(sim_->ready()) << "simulator did not report ready: \"" << sim_->ready_line()
                               << "\"";
    segment_.emplace();
    ASSERT_TRUE(segment_->attached()) << "the simulator's segment cannot be attached";
  }

  void TearDown() override {
    segment_.reset();
    if (sim_) {
      EXPECT_EQ(sim_->stop(), 0) << "simulator did not stop cleanly";
    }
  }

  // Three nodes, logging every request to standard error (shown on failure).
  virtual std::vector<std::string> SimulatorArgs() { return {"--nodes", "3", "-v"}; }

  SimProcess& sim() { return *sim_; }
  // The simulator's segment, for looking at the words the library wrote.
  SegmentView& segment() { return *segment_; }

  // Opens a handle through the library; 0 (and a test failure) if it fails.
  static int OpenHandle(int node = 0, int buffer_kb = 1) {
    int handle = 0;
    int rc = OpenUsbSPDriverNode(&handle, buffer_kb, node, nullptr, 0);
    EXPECT_EQ(rc, RC_SUCCESS) << SplinkReturnCodeName(rc);
    return rc == RC_SUCCESS ? handle : 0;
  }

 private:
  std::optional<SimProcess> sim_;
  std::optional<SegmentView> segment_;
};

}  // namespace splink::integration
