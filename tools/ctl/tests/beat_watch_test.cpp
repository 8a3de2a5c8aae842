// Telling good heartbeats from failed and hung ones by the words an
// exchange leaves in the segment, look by look on a virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "workers.h"

namespace splinkctl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr int kHandle = 3;

struct Look {
  int at_ms;
  std::int32_t current_handle;
  std::int32_t exchange_status;
  bool loop_running;
};

// The times (ms) of the looks that confirmed a good beat.
std::vector<int> good_beats(const std::vector<Look>& looks) {
  BeatDetector detector(kHandle);
  Clock::time_point start{};
  std::vector<int> confirmed;
  for (const Look& l : looks) {
    BeatSample sample{start + milliseconds(l.at_ms), l.current_handle, l.exchange_status,
                      l.loop_running};
    if (detector.feed(sample)) confirmed.push_back(l.at_ms);
  }
  return confirmed;
}

TEST(BeatDetector, EachGoodBeatOnceAfterTheGrace) {
  // Open (status -1), first beat, 5 s pause, second beat, pause.
  std::vector<Look> looks = {
      {0, -1, -1, true},   {5, kHandle, -1, true}, {25, kHandle, -1, true},  {30, -1, 0, true},
      {60, -1, 0, true},   {90, -1, 0, true},      {5030, kHandle, 0, true}, {5050, -1, 0, true},
      {5080, -1, 0, true}, {5110, -1, 0, true},
  };
  EXPECT_EQ(good_beats(looks), (std::vector<int>{90, 5110}));
}

TEST(BeatDetector, AFirstBeatBetweenTwoLooksIsSeenByItsStatus) {
  // The whole exchange fell between two looks: only ExchangeStatus shows it.
  EXPECT_EQ(good_beats({{0, -1, -1, true}, {5, -1, 0, true}, {60, -1, 0, true}}),
            std::vector<int>{60});
}

TEST(BeatDetector, AFailedBeatIsNoSign) {
  // The SP answered with a nonzero Status byte: the exchange succeeded, the
  // loop returned RC_HB_FAILED at once.
  EXPECT_TRUE(good_beats({{0, -1, -1, true},
                          {5, kHandle, -1, true},
                          {30, -1, 0, true},
                          {35, -1, 0, false},
                          {100, -1, 0, false}})
                  .empty());
  // The relay service answered with a failure status: CurrentHandle stays.
  EXPECT_TRUE(good_beats({{0, -1, -1, true},
                          {5, kHandle, -1, true},
                          {30, kHandle, 3, true},
                          {35, 7, 3, true},  // another client's exchange
                          {100, 7, 3, true}})
                  .empty());
}

TEST(BeatDetector, AHungExchangeIsNoSign) {
  std::vector<Look> looks = {{0, -1, 0, true}};
  for (int t = 5; t < 60000; t += 1000) looks.push_back({t, kHandle, 0, true});
  EXPECT_TRUE(good_beats(looks).empty());
}

TEST(BeatDetector, OtherClientsExchangesAreNoSign) {
  EXPECT_TRUE(good_beats({{0, -1, 0, true},
                          {5, 9, 0, true},
                          {30, -1, 0, true},
                          {100, 9, 0, true},
                          {130, -1, 0, true},
                          {200, -1, 0, true}})
                  .empty());
}

TEST(BeatDetector, ABusyRetryCountsOnceWhenItSucceeds) {
  // Status 21: the library pauses 5 s and tries again within the same beat.
  EXPECT_EQ(good_beats({{0, -1, -1, true},
                        {5, kHandle, -1, true},
                        {30, kHandle, 21, true},
                        {5030, kHandle, 21, true},
                        {5040, kHandle, 0, true},
                        {5045, -1, 0, true},
                        {5100, -1, 0, true},
                        {5200, -1, 0, true}}),
            std::vector<int>{5100});
}

}  // namespace
}  // namespace splinkctl
