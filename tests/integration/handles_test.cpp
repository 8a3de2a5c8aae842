// Opening and closing handles through the real library against the
// simulator's segment.
#include <unistd.h>

#include "sim_fixture.h"

namespace splink::integration {
namespace {

using HandlesTest = SimulatorTest;

TEST_F(HandlesTest, NodeCountQueryReportsTheServicesSpCount) {
  // Starts at a value no count can have, so the 3 expected below must have been written by the
  // call.
  int nodes = -1;
  EXPECT_EQ(OpenUsbSPDriverNode(nullptr, 1, 0, &nodes, 0), RC_SUCCESS);
  EXPECT_EQ(nodes, 3);

  // Changing the count while the simulator runs shows that the query reports the current value,
  // not one remembered from the first call.
  sim().ctl("spcount --value 5");
  EXPECT_EQ(OpenUsbSPDriverNode(nullptr, 1, 0, &nodes, 0), RC_SUCCESS);
  EXPECT_EQ(nodes, 5);
}

TEST_F(HandlesTest, OpenDuplicateCloseAndReopen) {
  int first = OpenHandle(0);
  ASSERT_GE(first, 1);
  SegmentView& segment = this->segment();
  ASSERT_TRUE(segment.attached());
  EXPECT_EQ(segment.load(segment.record(first).Pid), getpid());
  EXPECT_EQ(segment.load(segment.record(first).Node), 0);
  EXPECT_EQ(segment.load(segment.region().Slots[first].Free), 0);

  int duplicate = -7;
  EXPECT_EQ(OpenUsbSPDriverNode(&duplicate, 1, 0, nullptr, 0), RC_ALREADY_OPEN);
  EXPECT_EQ(duplicate, -7) << "the handle is written only on success";

  int other_node = OpenHandle(1);
  EXPECT_NE(other_node, first);

  EXPECT_EQ(CloseSPDriver(first), RC_SUCCESS);
  EXPECT_EQ(segment.load(segment.record(first).Pid), -1);
  EXPECT_NE(segment.load(segment.region().Slots[first].Free), 0);
  EXPECT_EQ(CloseSPDriver(first), RC_INVALID_HANDLE);

  // Node 0 can be opened again only because the close ended the claim that refused the duplicate.
  // The handle on node 1 is still open, so its number must not be given out.
  EXPECT_EQ(OpenHandle(0), first) << "the lowest free handle is handed out again";
  EXPECT_EQ(CloseSPDriver(first), RC_SUCCESS);
  EXPECT_EQ(CloseSPDriver(other_node), RC_SUCCESS);
}

}  // namespace
}  // namespace splink::integration
