// The reverse heartbeat through the real library, beat by beat as the
// simulator receives it, and each beat's report against what the simulator
// answered.
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace splink::integration {
namespace {

const char* const kHeartbeatFrame = "00 0a 02 03 00 00 00 00 04 03 06 ee";

class HeartbeatTest : public SimulatorTest {
 protected:
  // Starts RegisterForReverseHB on a thread of its own.
  void StartHeartbeat(int handle) {
    handle_ = handle;
    loop_ = std::async(std::launch::async, [handle] { return RegisterForReverseHB(handle); });
  }
  // The loop's return code, or -1 if it is still running after `limit`.
  int LoopResult(std::chrono::seconds limit) {
    if (loop_.wait_for(limit) != std::future_status::ready) return -1;
    return loop_.get();
  }
  void TearDown() override {
    // A loop still running would outlive the test: end it first.
    if (loop_.valid()) {
      DeRegisterForReverseHB(handle_);
      loop_.wait();
    }
    SimulatorTest::TearDown();
  }
  uint64_t Heartbeats() { return sim().stats()["heartbeats"][0].get<uint64_t>(); }

  int handle_ = 0;
  std::future<int> loop_;
};

TEST_F(HeartbeatTest, BeatsUntilAnotherProcessDeregisters) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  StartHeartbeat(handle);
  for (uint64_t beat = 1; beat <= 2; ++beat) {
    SCOPED_TRACE("beat " + std::to_string(beat));
    // The first beat goes out at once, the next five seconds later.
    ASSERT_TRUE(eventually([&] { return Heartbeats() >= beat; }, std::chrono::seconds(8)));
    EXPECT_EQ(sim().stats()["last_frame"][0], kHeartbeatFrame);
  }
  pid_t child = run_in_child([handle] { return DeRegisterForReverseHB(handle); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for_child(child), RC_SUCCESS);
  EXPECT_EQ(LoopResult(std::chrono::seconds(8)), RC_SUCCESS);
  EXPECT_EQ(Heartbeats(), 2u) << "no beat after the deregistration";
  EXPECT_EQ(segment().load(segment().record(handle).HeartbeatActive), 0);
}

TEST_F(HeartbeatTest, ReplyWithNonzeroStatusEndsTheLoop) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("reply-status --node 0 --value 1 --count 1");
  StartHeartbeat(handle);
  EXPECT_EQ(LoopResult(std::chrono::seconds(5)), RC_HB_FAILED);
  EXPECT_EQ(segment().load(segment().record(handle).HeartbeatActive), 1)
      << "the mark stays until deregistration";
  EXPECT_EQ(RegisterForReverseHB(handle), RC_HB_ALREADY_REGISTERED);
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
}

TEST_F(HeartbeatTest, FailedExchangesEndTheLoopAndTheDeclaredResetIsCleared) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  // Five failures in one exchange make the library declare a reset; the
  // simulator ends it two seconds after it notices.
  sim().ctl("reset-autoclear --ms 2000");
  sim().ctl("fail --node 0 --status 3 --count 5");
  StartHeartbeat(handle);
  EXPECT_EQ(LoopResult(std::chrono::seconds(5)), RC_HB_FAILED);
  EXPECT_EQ(sim().stats()["requests"][0], 5);
  EXPECT_EQ(segment().load(segment().region().ResetInProgress), 1);
  EXPECT_TRUE(eventually([&] { return segment().load(segment().region().ResetInProgress) == 0; },
                         std::chrono::seconds(4)));
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
}

// The reports of one RegisterForReverseHBReport call, taken on its thread.
class BeatLog {
 public:
  static void report(void* context, int rc, int reply_status) {
    auto* log = static_cast<BeatLog*>(context);
    std::lock_guard lock(log->mutex_);
    log->beats_.emplace_back(rc, reply_status);
    log->changed_.notify_all();
  }
  // Waits until `count` beats were reported; false if not within `limit`.
  bool wait_for(size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return beats_.size() >= count; });
  }
  std::vector<std::pair<int, int>> beats() {
    std::lock_guard lock(mutex_);
    return beats_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> beats_;
};

using Beats = std::vector<std::pair<int, int>>;

class BeatReportTest : public HeartbeatTest {
 protected:
  void StartReportedHeartbeat(int handle) {
    handle_ = handle;
    loop_ = std::async(std::launch::async, [this, handle] {
      return RegisterForReverseHBReport(handle, BeatLog::report, &log_);
    });
  }
  uint64_t Answers() { return sim().stats()["answers"][0].get<uint64_t>(); }

  BeatLog log_;
};

// Every beat the simulator received and answered with Status 0 is reported
// as answered, once, and nothing else is: the reports agree with the
// simulator's counts of heartbeats and answers.
TEST_F(BeatReportTest, EveryBeatTheSimulatorAnsweredIsReportedAsAnswered) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  StartReportedHeartbeat(handle);
  ASSERT_TRUE(log_.wait_for(3, std::chrono::seconds(15)));
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
  EXPECT_EQ(LoopResult(std::chrono::seconds(8)), RC_SUCCESS);
  EXPECT_EQ(log_.beats(), Beats(3, {RC_SUCCESS, 0}));
  EXPECT_EQ(Heartbeats(), 3u);
  EXPECT_EQ(Answers(), 3u);
}

// A beat the simulator answers with a nonzero Status is reported with that
// Status (not answered), and ends the loop; the ones before it were answered.
TEST_F(BeatReportTest, ABeatAnsweredWithANonzeroStatusIsReportedWithIt) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  StartReportedHeartbeat(handle);
  // The loop pauses 5 s after each report: time to arm the next beat's fault.
  ASSERT_TRUE(log_.wait_for(2, std::chrono::seconds(10)));
  sim().ctl("reply-status --node 0 --value 7 --count 1");
  EXPECT_EQ(LoopResult(std::chrono::seconds(10)), RC_HB_FAILED);
  EXPECT_EQ(log_.beats(), (Beats{{RC_SUCCESS, 0}, {RC_SUCCESS, 0}, {RC_SUCCESS, 7}}));
  EXPECT_EQ(Heartbeats(), 3u);
  EXPECT_EQ(Answers(), 3u);
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
}

// An exchange the simulator fails five times is one beat, reported once
// with the exchange's code and no reply Status.
TEST_F(BeatReportTest, AFailedExchangeIsOneBeatWithoutAStatus) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("reset-autoclear --ms 500");
  sim().ctl("fail --node 0 --status 3 --count 5");
  StartReportedHeartbeat(handle);
  EXPECT_EQ(LoopResult(std::chrono::seconds(5)), RC_HB_FAILED);
  EXPECT_EQ(log_.beats(), (Beats{{RC_TIMEOUT, -1}}));
  EXPECT_EQ(Heartbeats(), 5u) << "one request per attempt";
  EXPECT_TRUE(eventually([&] { return segment().load(segment().region().ResetInProgress) == 0; },
                         std::chrono::seconds(4)));
  EXPECT_EQ(DeRegisterForReverseHB(handle), RC_SUCCESS);
}

}  // namespace
}  // namespace splink::integration
