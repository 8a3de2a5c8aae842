// The command exchange through the real library: framing, replies, the
// retry after a busy status, reply lengths, and two processes at once.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "messages.h"
#include "sim_fixture.h"

namespace splink::integration {
namespace {

constexpr uint8_t kUntouched = 0xEE;

// A caller buffer of `size` bytes plus a tail that must stay untouched.
struct CallerBuffer {
  explicit CallerBuffer(size_t size, const Bytes& request) : bytes(size + 64, kUntouched) {
    std::copy(request.begin(), request.end(), bytes.begin());
  }
  unsigned char* data() { return bytes.data(); }
  Bytes first(size_t count) const { return Bytes(bytes.begin(), bytes.begin() + count); }
  // True when no byte from `from` on was written.
  bool untouched_from(size_t from) const {
    for (size_t i = from; i < bytes.size(); ++i) {
      if (bytes[i] != kUntouched) return false;
    }
    return true;
  }
  Bytes bytes;
};

Bytes echo_of(Bytes message) {
  message[4] = 0;
  return message;
}

using ExchangeTest = SimulatorTest;

TEST_F(ExchangeTest, RequestsAreFramedExactlyAndEchoedBackByteForByte) {
  struct Case {
    const char* name;
    size_t command_length;
    size_t data_length;
  };
  const Case cases[] = {
      {"header only", 0, 0},
      {"short command and data", 2, 3},
      {"300 data bytes (little-endian DataLength)", 3, 300},
      {"largest request, frame length 4096", 255, 4095 - 6 - 255},
  };
  int handle = OpenHandle(0, 32);
  ASSERT_GE(handle, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero Status in the request shows the reply really came back: the
    // simulated SP answers with Status 0.
    Bytes request = make_message(0x21, counting_bytes(c.command_length, 0x10),
                                 counting_bytes(c.data_length, 0x80), 0x5A);
    CallerBuffer buffer(32 * 1024, request);
    ASSERT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
    EXPECT_EQ(buffer.first(request.size()), echo_of(request));
    EXPECT_TRUE(buffer.untouched_from(request.size()));
    EXPECT_EQ(sim().stats()["last_frame"][0], hex(frame_of(request)));
  }
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

class CannedReplyTest : public SimulatorTest {
 protected:
  std::vector<std::string> SimulatorArgs() override {
    char path[] = "/tmp/splink-responses-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    responses_file_ = path;
    // The entry for node 1 comes first: it still wins over the one for all.
    std::ofstream(responses_file_) << R"({"replies":[
        {"node":1,"command":"01 02","reply":"05 02 01 00 00 00 01 02 ee"},
        {"command":"01 02","reply":"05 02 01 00 00 00 01 02 ff","status":0}]})";
    return {"--nodes", "2", "-v", "--responses", responses_file_};
  }
  void TearDown() override {
    SimulatorTest::TearDown();
    std::remove(responses_file_.c_str());
  }
  std::string responses_file_;
};

TEST_F(CannedReplyTest, ConfiguredCommandGetsItsCannedReplyPerNode) {
  const Bytes request = make_message(0x05, {0x01, 0x02}, {0x33, 0x44});
  struct Case {
    int node;
    Bytes reply;
  };
  const Case cases[] = {{0, {0x05, 0x02, 0x01, 0, 0, 0, 0x01, 0x02, 0xFF}},
                        {1, {0x05, 0x02, 0x01, 0, 0, 0, 0x01, 0x02, 0xEE}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node));
    int handle = OpenHandle(c.node);
    ASSERT_GE(handle, 1);
    CallerBuffer buffer(1024, request);
    ASSERT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
    EXPECT_EQ(buffer.first(c.reply.size()), c.reply);
    // The canned reply is shorter than the request: the request's tail stays.
    EXPECT_EQ(buffer.first(request.size()).back(), request.back());
    EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
  }
}

TEST_F(ExchangeTest, BusyStatusIsRetriedAfterAPauseThenSucceeds) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("fail --node 0 --status 22 --count 1");
  Bytes request = make_message(0x21, {0x07}, {1, 2, 3}, 0x5A);
  CallerBuffer buffer(1024, request);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(buffer.first(request.size()), echo_of(request));
  EXPECT_EQ(sim().stats()["requests"][0], 2) << "the frame goes out once per attempt";
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500)) << "status 22 pauses five seconds";
}

TEST_F(ExchangeTest, ExchangeWaitsOutAResetDeclaredByTheService) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("reset --ms 1500");
  Bytes request = make_message(0x21, {0x07}, {1, 2, 3}, 0x5A);
  CallerBuffer buffer(1024, request);
  EXPECT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
  EXPECT_EQ(buffer.first(request.size()), echo_of(request));
  EXPECT_EQ(segment().load(segment().region().ResetInProgress), 0);
  EXPECT_EQ(sim().stats()["requests"][0], 1) << "nothing is sent while the reset runs";
}

TEST_F(ExchangeTest, StaleSecondAnswerIsNotTakenForTheNextReply) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  sim().ctl("twice --node 0 --gap-ms 100");
  Bytes first = make_message(0x21, {0x01}, {0xAA}, 0x5A);
  CallerBuffer first_buffer(1024, first);
  ASSERT_EQ(SystemDataIO(handle, first_buffer.data(), 0), RC_SUCCESS);
  // The repeated answer raises IoComplete again while no request is out.
  ASSERT_TRUE(
      eventually([&] { return sim().stats()["answers"][0] == 2; }, std::chrono::seconds(2)));
  Bytes second = make_message(0x21, {0x02}, {0xBB, 0xCC}, 0x5A);
  CallerBuffer second_buffer(1024, second);
  ASSERT_EQ(SystemDataIO(handle, second_buffer.data(), 0), RC_SUCCESS);
  EXPECT_EQ(second_buffer.first(second.size()), echo_of(second));
  EXPECT_TRUE(second_buffer.untouched_from(second.size()));
}

TEST_F(ExchangeTest, ReplyLengthIsBoundedByTheHandlesBufferSize) {
  // The simulator fills reply bytes beyond its 9-byte echo with k mod 256.
  auto reply_byte = [](size_t k, const Bytes& echo) {
    return k < echo.size() ? echo[k] : static_cast<uint8_t>(k);
  };
  struct Case {
    int32_t frame_length;
    int rc;
    size_t copied;
  };
  const Case cases[] = {
      {1024, RC_SUCCESS, 1024},         // exactly the buffer size: copied whole
      {1025, RC_INVALID_BUFFER, 1024},  // one more: the first BufferSize bytes
      {-1, RC_SYSTEM_ERROR, 0},         // negative: nothing copied
      {4263, RC_SYSTEM_ERROR, 1024},    // beyond the exchange area: at most BufferSize
  };
  int handle = OpenHandle(0, 1);
  ASSERT_GE(handle, 1);
  const Bytes request = make_message(0x21, {0x09}, {0x01, 0x02}, 0x5A);
  const Bytes echo = echo_of(request);
  for (const Case& c : cases) {
    SCOPED_TRACE("FrameLength " + std::to_string(c.frame_length));
    sim().ctl("length --node 0 --count 1 --value " + std::to_string(c.frame_length));
    CallerBuffer buffer(1024, request);
    EXPECT_EQ(SystemDataIO(handle, buffer.data(), 0), c.rc);
    if (c.frame_length < 0) {
      EXPECT_EQ(buffer.first(request.size()), request);
    } else if (c.rc != RC_SYSTEM_ERROR) {
      Bytes expected(c.copied);
      for (size_t k = 0; k < c.copied; ++k) expected[k] = reply_byte(k, echo);
      EXPECT_EQ(buffer.first(c.copied), expected);
    }
    EXPECT_TRUE(buffer.untouched_from(std::max(c.copied, request.size())));
  }
  // A plain request afterwards is unaffected.
  CallerBuffer buffer(1024, request);
  EXPECT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
  EXPECT_EQ(buffer.first(request.size()), echo);
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

// Opens its own handle on node 0 and sends `count` requests tagged with
// `tag`; returns how many went wrong (100 if the open failed).
int exchange_tagged_requests(uint8_t tag, int count) {
  int handle = 0;
  if (OpenUsbSPDriverNode(&handle, 1, 0, nullptr, 0) != RC_SUCCESS) return 100;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    Bytes request = make_message(
        0x21, {tag}, {tag, static_cast<uint8_t>(i), static_cast<uint8_t>(getpid())}, 0x5A);
    CallerBuffer buffer(1024, request);
    if (SystemDataIO(handle, buffer.data(), 0) != RC_SUCCESS ||
        buffer.first(request.size()) != echo_of(request) ||
        !buffer.untouched_from(request.size())) {
      ++failures;
    }
  }
  if (CloseSPDriver(handle) != RC_SUCCESS) ++failures;
  return failures;
}

TEST_F(ExchangeTest, TwoProcessesExchangeConcurrentlyEachGettingItsOwnReplies) {
  constexpr int kRequestsEach = 3;
  int start_gate[2];
  ASSERT_EQ(pipe(start_gate), 0);
  pid_t child = run_in_child([&] {
    char go;
    if (read(start_gate[0], &go, 1) != 1) return 101;
    return exchange_tagged_requests(0xC1, kRequestsEach);
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(write(start_gate[1], "g", 1), 1);
  EXPECT_EQ(exchange_tagged_requests(0xA1, kRequestsEach), 0);
  EXPECT_EQ(wait_for_child(child), 0) << "the child's exchanges went wrong";
  EXPECT_EQ(sim().stats()["requests"][0], 2 * kRequestsEach);
  close(start_gate[0]);
  close(start_gate[1]);
}

// The library's pause after a reply draws from a source of its own: a
// program that seeded rand() for a reproducible sequence keeps getting it.
TEST_F(ExchangeTest, ExchangesLeaveTheCallersRandomSequenceAlone) {
  int handle = OpenHandle(0);
  ASSERT_GE(handle, 1);
  constexpr unsigned kSeed = 20270104;
  srand(kSeed);
  std::vector<int> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(rand());
  srand(kSeed);
  std::vector<int> drawn;
  for (int i = 0; i < 4; ++i) {
    CallerBuffer buffer(1024, make_message(0x07, {0x01}, {static_cast<uint8_t>(i)}));
    ASSERT_EQ(SystemDataIO(handle, buffer.data(), 0), RC_SUCCESS);
    drawn.push_back(rand());
  }
  EXPECT_EQ(drawn, expected);
  EXPECT_EQ(CloseSPDriver(handle), RC_SUCCESS);
}

// A relay service killed while an exchange waits for its reply can never
// answer. The exchange notices within about a second, returns RC_TIMEOUT
// (as for a reply that never comes) and releases the lock, so that the node
// is usable as soon as a relay service is back.
TEST(ExchangeWithARelayKilled, TheReplyPollEndsAndTheLockIsReleased) {
  ASSERT_TRUE(in_private_namespace());
  std::optional<SimProcess> sim(std::in_place,
                                std::vector<std::string>{"--nodes", "1", "--silent", "0"});
  ASSERT_TRUE(sim->ready()) << sim->ready_line();
  int handle = 0;
  ASSERT_EQ(OpenUsbSPDriverNode(&handle, 1, 0, nullptr, 0), RC_SUCCESS);
  std::future<int> exchange = std::async(std::launch::async, [handle] {
    CallerBuffer buffer(1024, make_message(0x07, {0x02}, {}));
    return SystemDataIO(handle, buffer.data(), 0);
  });
  ASSERT_TRUE(eventually([&] { return sim->total("requests") >= 1; }, std::chrono::seconds(5)))
      << "the request never reached the simulator";
  sim->kill_hard();
  // Without the look at the signalled process this would be the whole
  // 450 s reply budget; the bound only keeps a regression from hanging.
  ASSERT_EQ(exchange.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(exchange.get(), RC_TIMEOUT);
  EXPECT_NE(access(SPLINK_LOCK_PATH, F_OK), 0) << "the lock file was left behind";

  sim.emplace(std::vector<std::string>{"--nodes", "1"});
  ASSERT_TRUE(sim->ready()) << sim->ready_line();
  int again = 0;
  ASSERT_EQ(OpenUsbSPDriverNode(&again, 1, 0, nullptr, 0), RC_SUCCESS);
  CallerBuffer buffer(1024, make_message(0x07, {0x03}, {}));
  EXPECT_EQ(SystemDataIO(again, buffer.data(), 0), RC_SUCCESS);
  EXPECT_EQ(CloseSPDriver(again), RC_SUCCESS);
  EXPECT_EQ(sim->stop(), 0);
}

}  // namespace
}  // namespace splink::integration
