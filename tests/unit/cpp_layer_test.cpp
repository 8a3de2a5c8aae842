// The C++ layer (splink.hpp) over the library's logic on the fake platform:
// error codes, results, messages, SIGUSR1's disposition, the Node's life
// (move, double close, a move assignment whose close fails), the
// buffer sizes it insists on, and how a stop request ends an event wait and
// a heartbeat, before and after the call armed.
//
// The fake platform is single-threaded, but the layer withdraws a call that
// has not armed yet from a thread of its own. This program is linked with
// RegisterForEvents and DeregisterForEvents wrapped (see CMakeLists.txt): a
// baton makes the test thread's event calls and any other thread's
// withdrawals take turns, handed over at every virtual pause.
//
// The wrapped calls (and the two heartbeat calls) can also be served by a
// scripted library instead: the table of tests/layers/wait_scenarios.json,
// which the Python package's tests run too, is played against watch() and
// heartbeat() that way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "relay.h"
#include "splink.hpp"

extern "C" int __real_RegisterForEvents(int, unsigned char*, int16_t, const char* const*);
extern "C" int __real_DeregisterForEvents(int);
extern "C" int __real_RegisterForReverseHBReport(int, SpBeatReport, void*);
extern "C" int __real_DeRegisterForReverseHB(int);

namespace {

// The fake world belongs to whoever holds the baton. The test thread holds it
// while it runs an event call and lends it out during each virtual pause.
struct Baton {
  std::mutex mutex;
  // Set during static initialisation, which runs on the thread that later enters main and runs the
  // tests.
  std::thread::id test_thread = std::this_thread::get_id();
  // Read and written by the test thread alone, so it needs no lock. It stays true while the baton
  // is lent, because the event call is still under way.
  bool held_by_test = false;
  // Counted under the mutex and set back to 0 by SetUp; a test reads it to prove that the layer's
  // own thread took part.
  int withdrawals_from_other_threads = 0;
};
Baton baton;

bool on_test_thread() { return std::this_thread::get_id() == baton.test_thread; }

void lend_baton_during_pause() {
  // Outside an event call the test thread does not own the mutex, and unlocking it then would be
  // undefined behaviour.
  if (!on_test_thread() || !baton.held_by_test) return;
  baton.mutex.unlock();
  // Virtual time does not wait for real threads; this short real sleep gives a waiting one the
  // chance to take the mutex before the test thread wants it back.
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  baton.mutex.lock();
}

}  // namespace

namespace {

// The scripted library of tests/layers/wait_scenarios.json; its "about"
// states the rules, which python/tests/scenarios.py follows too.
class ScriptedLibrary {
 public:
  ScriptedLibrary(const nlohmann::json& scenario, bool heartbeat) {
    pending_ = registered_ = scenario.value("pending", false);
    mark_ = scenario.value("mark", false);
    withdrawal_returns_late_ = scenario.value("withdrawal_returns_late", false);
    for (const auto& entry : scenario["script"]) {
      if (heartbeat) {
        beats_.push_back(entry);
        continue;
      }
      for (int n = entry.value("times", 1); n > 0; --n) events_.push_back(entry);
    }
  }

  int register_for_events(unsigned char* buffer) {
    std::unique_lock lock(mutex_);
    if (pending_) {
      pending_ = registered_ = false;
      return RC_DEREGISTERED;
    }
    nlohmann::json entry = {{"block", true}};
    if (!events_.empty()) {
      entry = events_.front();
      events_.pop_front();
    }
    ++calls_;
    if (entry.value("after_withdrawal", false))
      return deliver_after_withdrawal(lock, buffer, entry);
    if (entry.contains("event")) {
      std::vector<std::uint8_t> bytes = from_hex(entry["event"].get<std::string>());
      std::memcpy(buffer, bytes.data(), bytes.size());
      registered_ = true;
      return RC_SUCCESS;
    }
    if (entry.contains("rc")) {
      int rc = code(entry["rc"].get<std::string>());
      if (rc == RC_SYSTEM_ERROR || rc == RC_INVALID_BUFFER) registered_ = true;
      if (rc == RC_DEREGISTERED) registered_ = false;
      return rc;
    }
    armed_ = registered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return pending_; });
    armed_ = pending_ = registered_ = false;
    ++withdrawn_calls_;
    changed_.notify_all();
    return RC_DEREGISTERED;
  }

  // Arms, waits for a withdrawal and delivers the entry's event a moment
  // later, once the withdrawing caller has seen RC_SUCCESS; the withdrawal
  // stays pending.
  int deliver_after_withdrawal(std::unique_lock<std::mutex>& lock, unsigned char* buffer,
                               const nlohmann::json& entry) {
    armed_ = registered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return pending_; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    armed_ = false;
    std::vector<std::uint8_t> bytes = from_hex(entry["event"].get<std::string>());
    std::memcpy(buffer, bytes.data(), bytes.size());
    return RC_SUCCESS;
  }

  int deregister_for_events() {
    std::unique_lock lock(mutex_);
    // As the library: a withdrawal ends the registration at once, so a second
    // one before the call has seen the first finds nothing registered.
    if (pending_ || (!armed_ && !registered_)) return RC_NOT_REGISTERED;
    pending_ = true;
    changed_.notify_all();
    if (withdrawal_returns_late_) {
      // Returns only a moment after the call it withdrew has returned.
      int ended = withdrawn_calls_;
      changed_.wait(lock, [&] { return withdrawn_calls_ != ended; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return RC_SUCCESS;
  }

  int register_for_heartbeat(SpBeatReport report, void* context) {
    std::unique_lock lock(mutex_);
    if (mark_) return RC_HB_ALREADY_REGISTERED;
    ++calls_;
    std::string entry = "beat";
    while (!beats_.empty()) {
      nlohmann::json next = beats_.front();
      beats_.pop_front();
      if (next.is_string()) {
        entry = next.get<std::string>();
        break;
      }
      // A beat: reported with the library's lock free, as the library does.
      mark_ = true;
      lock.unlock();
      if (report)
        report(context, code(next["report"].get<std::string>()), next["status"].get<int>());
      lock.lock();
      if (!mark_) return RC_SUCCESS;
    }
    if (entry != "beat") {
      if (entry == "RC_HB_FAILED") mark_ = true;
      return code(entry);
    }
    mark_ = beating_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !mark_; });
    beating_ = false;
    return RC_SUCCESS;
  }

  int deregister_heartbeat() {
    std::lock_guard lock(mutex_);
    if (!mark_) return RC_HB_NOT_REGISTERED;
    mark_ = false;
    changed_.notify_all();
    return RC_SUCCESS;
  }

  // Waits until a call is armed (events) or a heartbeat beats.
  bool wait_until_blocked() {
    std::unique_lock lock(mutex_);
    // The limit is in real time: a call that never blocks gives false after 10 seconds instead of
    // hanging the test.
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return armed_ || beating_; });
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // What is left behind: a withdrawal pending, a registration, an armed
  // call, a heartbeat mark.
  std::string left_behind() const {
    std::lock_guard lock(mutex_);
    // An empty string means nothing was left, which is what the scenario tests compare with;
    // otherwise the words name the flags still set.
    std::string left;
    if (pending_) left += "pending ";
    if (registered_) left += "registered ";
    if (armed_) left += "armed ";
    if (mark_) left += "mark ";
    return left;
  }

  static int code(const std::string& name) {
    // Inverts SplinkReturnCodeName by trying 0 to 63, so the table can use names. An unknown name
    // fails the test and gives -1.
    for (int rc = 0; rc < 64; ++rc)
      if (name == SplinkReturnCodeName(rc)) return rc;
    ADD_FAILURE() << "no return code named " << name;
    return -1;
  }
  static std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits per byte: "4a07" becomes 0x4a, 0x07. A single digit left at the end is
    // dropped.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> events_;
  std::deque<nlohmann::json> beats_;
  bool pending_ = false;
  bool registered_ = false;
  bool armed_ = false;
  bool mark_ = false;
  bool beating_ = false;
  bool withdrawal_returns_late_ = false;  // see deregister_for_events()
  int withdrawn_calls_ = 0;               // blocked calls a withdrawal ended
  int calls_ = 0;
};

// Set while a scenario runs: the wrapped calls are served by it.
std::atomic<ScriptedLibrary*> scripted{nullptr};

}  // namespace

extern "C" int __wrap_RegisterForReverseHBReport(int handle, SpBeatReport report, void* context) {
  if (ScriptedLibrary* library = scripted.load())
    return library->register_for_heartbeat(report, context);
  return __real_RegisterForReverseHBReport(handle, report, context);
}

extern "C" int __wrap_DeRegisterForReverseHB(int handle) {
  if (ScriptedLibrary* library = scripted.load()) return library->deregister_heartbeat();
  return __real_DeRegisterForReverseHB(handle);
}

extern "C" int __wrap_RegisterForEvents(int handle, unsigned char* buffer, int16_t count,
                                        const char* const* filters) {
  if (ScriptedLibrary* library = scripted.load()) return library->register_for_events(buffer);
  // A call made by the test thread from inside a pause finds the baton already held; locking the
  // same mutex again would be undefined behaviour. A call from another thread goes straight
  // through as well.
  if (!on_test_thread() || baton.held_by_test)
    return __real_RegisterForEvents(handle, buffer, count, filters);
  // The pause hook unlocks and relocks this mutex under the guard, always in pairs, so the guard
  // still owns it when the call returns.
  std::lock_guard lock(baton.mutex);
  baton.held_by_test = true;
  int rc = __real_RegisterForEvents(handle, buffer, count, filters);
  baton.held_by_test = false;
  return rc;
}

extern "C" int __wrap_DeregisterForEvents(int handle) {
  if (ScriptedLibrary* library = scripted.load()) return library->deregister_for_events();
  // The test thread calls it inside its own pauses (holding the baton) or
  // between calls (when nobody else touches the world).
  if (on_test_thread()) return __real_DeregisterForEvents(handle);
  // Another thread blocks here until the test thread pauses or its event call ends, so it never
  // changes the fake world in the middle of a step.
  std::lock_guard lock(baton.mutex);
  ++baton.withdrawals_from_other_threads;
  return __real_DeregisterForEvents(handle);
}

namespace {

using namespace splink::fake;
using splink::errc;
using splink::Node;
using Bytes = std::vector<std::uint8_t>;

// The fake platform's clock counts microseconds, and the times in these tests are virtual.
constexpr int64_t kSecond = 1000000;
// The longest a waiting call may take to notice a stop, as checked by the test that stops in
// mid-wait.
constexpr int64_t kLook = 3 * kSecond;

class CppLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    reset();
    debug = 0;
    baton.withdrawals_from_other_threads = 0;
    // Without this hook the baton would stay with the test thread for the whole event call, and a
    // withdrawal from the layer's thread could not get in.
    on_every_pause(lend_baton_during_pause);
    start_service(2, 2);
  }
  void TearDown() override {
    // The Nodes are locals of the test body and are gone by now, so an attachment or a held lock
    // here was leaked by the layer.
    EXPECT_EQ(world().attached, 0);
    EXPECT_FALSE(world().lock_held);
  }

  static Node open_node(int node = 0, int buffer_kb = 1) {
    auto opened = Node::open(node, buffer_kb);
    // ASSERT_TRUE cannot be used in a function that returns a value. If the open failed, value()
    // below throws and ends the test.
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(opened).value();
  }
};

Bytes event_bytes(std::uint8_t command, std::uint8_t data) {
  // A six-byte header and two bytes of content: type 3, command length 1, data length 1 (low byte
  // first), status 0, then the command and the data byte.
  return {3, 1, 1, 0, 0, 0, command, data};
}

int32_t& node_state(int n) { return region()->Nodes[n].State; }

// A first wait that an event a second later ends: the handle is registered.
void register_idle(Node& node) {
  // The event is only scheduled here; the virtual clock reaches it while next_event() waits, which
  // is why one thread is enough.
  after(kSecond, [] { post_event(0, event_bytes(0x01, 0x00)); });
  auto event = node.next_event();
  ASSERT_TRUE(event) << event.error().message();
}

// Nothing pending on the handle: its next wait waits, for this event.
void expect_next_wait_waits(Node& node) {
  // The event lies 5 virtual seconds ahead, so a call that returns early gives itself away. A
  // leftover withdrawal would end the wait with an error, and a leftover event would have other
  // bytes or an earlier time.
  int64_t posted_at = world().now_us + 5 * kSecond;
  Bytes event = event_bytes(0x42, 0x07);
  at(posted_at, [event] { post_event(0, event); });
  auto next = node.next_event();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(std::ranges::equal(next->bytes(), event));
  EXPECT_GE(world().now_us, posted_at);
}

// ---------------------------------------------------------------------------
// Codes and results
// ---------------------------------------------------------------------------

TEST(CppLayerCodes, EveryCodeHasItsEnumeratorAndAMessageThatSaysWhatToDo) {
  struct Case {
    errc code;
    int rc;
    const char* advice;  // a word the message must contain
  } cases[] = {
      {errc::invalid_handle, RC_INVALID_HANDLE, "do not retry"},
      {errc::timeout, RC_TIMEOUT, "retry later"},
      {errc::open_failed, RC_OPEN_FAILED, "retry"},
      {errc::close_failed, RC_CLOSE_FAILED, "retry later"},
      {errc::already_waiting, RC_ALREADY_WAITING, "second"},
      {errc::not_registered, RC_NOT_REGISTERED, "nothing to undo"},
      {errc::system_error, RC_SYSTEM_ERROR, "check the relay service"},
      {errc::invalid_buffer, RC_INVALID_BUFFER, "larger buffer"},
      {errc::deregistered, RC_DEREGISTERED, "stop waiting"},
      {errc::already_open, RC_ALREADY_OPEN, "use that handle"},
      {errc::hb_already_registered, RC_HB_ALREADY_REGISTERED, "not deregistered"},
      {errc::hb_failed, RC_HB_FAILED, "deregister, then register again"},
      {errc::hb_not_registered, RC_HB_NOT_REGISTERED, "no heartbeat"},
  };
  // This trait is what allows the implicit conversion from errc to std::error_code in the loop
  // below.
  static_assert(std::is_error_code_enum_v<errc>);
  EXPECT_STREQ(splink::category().name(), "splink");
  // Success stands apart from the table because it carries no advice to check.
  EXPECT_EQ(static_cast<int>(errc::success), RC_SUCCESS);
  for (const Case& c : cases) {
    std::error_code code = c.code;
    SCOPED_TRACE(SplinkReturnCodeName(c.rc));
    EXPECT_EQ(code.value(), c.rc);
    // Error categories are compared by address, so it must be the very same object.
    EXPECT_EQ(&code.category(), &splink::category());
    EXPECT_NE(code.message().find(c.advice), std::string::npos) << code.message();
  }
  // A value outside the known codes still gets a readable message with its number.
  EXPECT_EQ(splink::category().message(99), "unknown splink return code 99");
}

TEST(CppLayerCodes, ResultHoldsAValueOrThrowsItsCode) {
  splink::Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(good.value(), 7);
  // The error of a successful result is the zero code, which converts to false.
  EXPECT_FALSE(good.error());

  splink::Result<std::string> bad = errc::timeout;
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), errc::timeout);
  try {
    (void)bad.value();
    ADD_FAILURE() << "value() of a failure did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), errc::timeout);
  }

  // A default-constructed Result<void> stands for success, as there is no value to hold.
  splink::Result<void> done;
  EXPECT_TRUE(done);
  EXPECT_NO_THROW(done.value());
  splink::Result<void> failed = errc::hb_failed;
  EXPECT_FALSE(failed);
  EXPECT_THROW(failed.value(), std::system_error);
}

TEST(CppLayerMessages, ParseChecksTheHeaderAgainstTheBytesThereAre) {
  // The size is 6 + command length + data length. In "data cut short" the lengths are 1 and
  // 0x0101, which is 257, so 264 bytes are claimed and 9 are there. In "bytes past it ignored" 7
  // of the 9 bytes count.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t size;
  } cases[] = {
      {"shorter than a header", {1, 0, 0, 0, 0}, false, 0},
      {"command cut short", {1, 2, 0, 0, 0, 0, 0x10}, false, 0},
      {"data cut short", {1, 1, 0x01, 0x01, 0, 0, 0x10, 1, 2}, false, 0},
      {"header only", {1, 0, 0, 0, 0, 0}, true, 6},
      {"exact", {1, 1, 2, 0, 9, 0, 0x10, 0xaa, 0xbb}, true, 9},
      {"bytes past it ignored", {1, 1, 0, 0, 0, 0, 0x10, 0xee, 0xee}, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = splink::MessageView::parse(c.bytes);
    // An assertion rather than an expectation, because the lines below use the view, or its error,
    // according to c.ok.
    ASSERT_EQ(bool(view), c.ok);
    if (!c.ok) {
      EXPECT_EQ(view.error(), errc::invalid_buffer);
      continue;
    }
    EXPECT_EQ(view->size(), c.size);
    EXPECT_EQ(view->command().size(), view->command_length());
    EXPECT_EQ(view->data().size(), view->data_length());
  }
  // 300 bytes need both bytes of the data length: 300 = 1 * 256 + 44, which is the 44, 1 expected
  // in the header further down.
  Bytes data(300, 0xab);
  Bytes command = {0x20, 0x01};
  auto built = splink::Message::make(2, command, data, 5);
  ASSERT_TRUE(built);
  splink::MessageView view = built->view();
  EXPECT_EQ(view.type(), 2);
  EXPECT_EQ(view.status(), 5);
  EXPECT_EQ(view.data_length(), 300);
  EXPECT_TRUE(std::ranges::equal(view.command(), command));
  EXPECT_TRUE(std::ranges::equal(view.data(), data));
  EXPECT_EQ(Bytes(built->bytes().begin(), built->bytes().begin() + 6), (Bytes{2, 2, 44, 1, 5, 0}));
  // One past each limit: the command length has one byte, so 255 at most, and the data length two,
  // so 65535 at most.
  EXPECT_EQ(splink::Message::make(2, Bytes(256, 1)).error(), errc::invalid_buffer);
  EXPECT_EQ(splink::Message::make(2, {}, Bytes(65536, 1)).error(), errc::invalid_buffer);
}

// ---------------------------------------------------------------------------
// SIGUSR1
// ---------------------------------------------------------------------------

volatile sig_atomic_t wakeups_handled = 0;
// Written out in full because ++ on a volatile object is deprecated in C++20.
void count_wakeup(int) { wakeups_handled = wakeups_handled + 1; }
void count_wakeup_with_info(int, siginfo_t*, void*) { wakeups_handled = wakeups_handled + 1; }

struct sigaction disposition_of_sigusr1() {
  struct sigaction current {};
  // A null new action makes sigaction report the current one without changing it.
  EXPECT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  return current;
}

void set_sigusr1(void (*handler)(int), void (*info_handler)(int, siginfo_t*, void*) = nullptr) {
  struct sigaction wanted {};
  sigemptyset(&wanted.sa_mask);
  // The two handler members may share storage, so just one is set, and SA_SIGINFO tells the system
  // which.
  if (info_handler) {
    wanted.sa_sigaction = info_handler;
    wanted.sa_flags = SA_SIGINFO;
  } else {
    wanted.sa_handler = handler;
  }
  ASSERT_EQ(sigaction(SIGUSR1, &wanted, nullptr), 0);
}

// Only the default action is replaced, by the layer's handler (SA_RESTART,
// no SA_SIGINFO); whatever else was there is kept and still works (a raised
// SIGUSR1 reaches the program's handler).
TEST(CppLayerSignals, IgnoreServiceWakeupsChangesOnlyTheDefaultAction) {
  struct Case {
    const char* name;
    void (*handler)(int);
    void (*info_handler)(int, siginfo_t*, void*);
    bool changed;
    int handled_after_raise;
  } cases[] = {
      {"default action", SIG_DFL, nullptr, true, 0},
      {"already ignored", SIG_IGN, nullptr, false, 0},
      {"the program's handler", count_wakeup, nullptr, false, 1},
      {"the program's SA_SIGINFO handler", nullptr, count_wakeup_with_info, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_sigusr1(c.handler, c.info_handler);
    struct sigaction before = disposition_of_sigusr1();
    wakeups_handled = 0;
    EXPECT_EQ(splink::ignore_service_wakeups(), c.changed);
    struct sigaction after = disposition_of_sigusr1();
    if (c.changed) {
      EXPECT_NE(after.sa_handler, SIG_DFL);
      EXPECT_NE(after.sa_handler, SIG_IGN) << "an ignored SIGUSR1 is inherited across exec";
      EXPECT_EQ(after.sa_flags & (SA_SIGINFO | SA_RESTART), SA_RESTART);
    } else {
      EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
      EXPECT_EQ(reinterpret_cast<void*>(after.sa_handler),
                reinterpret_cast<void*>(before.sa_handler));
    }
    raise(SIGUSR1);  // with SIG_DFL left in place this would end the test program
    EXPECT_EQ(wakeups_handled, c.handled_after_raise);
    EXPECT_FALSE(splink::ignore_service_wakeups()) << "a second call changed it again";
  }
  set_sigusr1(SIG_DFL);
}

// What `sh -c SCRIPT`, started by fork and exec from this process, prints
// on its standard output.
std::string shell_output(const char* script) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string output;
  char chunk[256];
  ssize_t count;
  while ((count = read(pipe_ends[0], chunk, sizeof chunk)) > 0) output.append(chunk, count);
  close(pipe_ends[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return output;
}

// A program the client starts gets SIGUSR1 at its default action, as exec
// resets a handler: a shell can trap it (one started with SIGUSR1 ignored
// cannot, and prints only "done").
TEST(CppLayerSignals, AProgramTheClientStartsCanTrapSigusr1) {
  set_sigusr1(SIG_DFL);
  ASSERT_TRUE(splink::ignore_service_wakeups());
  EXPECT_EQ(shell_output("trap 'echo trapped' USR1; kill -USR1 $$; echo done"), "trapped\ndone\n");
  set_sigusr1(SIG_DFL);
}

// ---------------------------------------------------------------------------
// The Node's life
// ---------------------------------------------------------------------------

TEST_F(CppLayerTest, NodeCountAndOpenReportTheLibrarysCodes) {
  auto count = splink::node_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  auto bad_node = Node::open(16);
  EXPECT_EQ(bad_node.error(), errc::open_failed);
  auto bad_size = Node::open(0, 33);
  EXPECT_EQ(bad_size.error(), errc::invalid_buffer);
  Node node = open_node(1, 8);
  EXPECT_EQ(node.node(), 1);
  EXPECT_EQ(node.buffer_size(), 8192u);
  // Node 1 is still held by the Node above, so this process is told so instead of getting a second
  // handle.
  EXPECT_EQ(Node::open(1).error(), errc::already_open);
}

TEST_F(CppLayerTest, DestructorClosesAndASecondCloseLeavesTheRegionAlone) {
  // Kept outside the block, so that the slot can still be looked at once the Node is gone.
  int handle = 0;
  {
    Node node = open_node();
    handle = node.handle();
    ASSERT_GT(handle, 0);
    // Free is 0 while the slot is taken and 1 once it has been closed.
    EXPECT_EQ(region()->Slots[handle].Free, 0);
  }
  EXPECT_EQ(region()->Slots[handle].Free, 1) << "the destructor did not close";
  EXPECT_EQ(record(handle).Pid, -1);

  Node node = open_node();
  ASSERT_TRUE(node.close());
  EXPECT_FALSE(node.is_open());
  EXPECT_EQ(node.handle(), 0);
  // Empties the trace, so the check below sees what the second close did and not the open and
  // close before it.
  forget_history();
  EXPECT_EQ(node.close().error(), errc::invalid_handle);
  EXPECT_TRUE(world().trace.empty()) << "a second close reached the region";
}

TEST_F(CppLayerTest, ACloseThatFailsLeavesTheNodeOpenForAnotherTry) {
  Node node = open_node();
  // With a reset in progress the close cannot get through; the Node has to keep its handle, or the
  // retry below would have nothing to close.
  region()->ResetInProgress = 1;
  EXPECT_EQ(node.close().error(), errc::close_failed);
  EXPECT_TRUE(node.is_open());
  region()->ResetInProgress = 0;
  EXPECT_TRUE(node.close());
}

// The destructor does not close a second time what a close() failed to
// close: that try would block as long again (45 s of readiness here).
TEST_F(CppLayerTest, TheDestructorLeavesAHandleWhoseCloseFailed) {
  int handle = 0;
  {
    Node node = open_node();
    handle = node.handle();
    region()->ResetInProgress = 1;
    EXPECT_EQ(node.close().error(), errc::close_failed);
    forget_history();
  }
  EXPECT_TRUE(world().trace.empty()) << "the destructor tried the close again";
  EXPECT_EQ(region()->Slots[handle].Free, 0);
}

TEST_F(CppLayerTest, AMoveHandsTheHandleOverAndClosesOnlyOnce) {
  Node first = open_node(0);
  int handle = first.handle();
  Node second = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.handle(), handle);
  // A moved-from Node holds no handle, so its close is refused like a second close, and the slot
  // stays taken.
  EXPECT_EQ(first.close().error(), errc::invalid_handle);
  EXPECT_EQ(region()->Slots[handle].Free, 0) << "the moved-from Node closed the handle";

  Node other = open_node(1);
  int other_handle = other.handle();
  other = std::move(second);  // closes node 1's handle, takes node 0's
  EXPECT_EQ(region()->Slots[other_handle].Free, 1);
  EXPECT_EQ(other.handle(), handle);
  EXPECT_EQ(other.node(), 0);
  // Starts the counting afresh, so that the lock takes checked below belong to the end of this one
  // Node.
  forget_history();
  { Node gone = std::move(other); }
  EXPECT_EQ(region()->Slots[handle].Free, 1);
  EXPECT_EQ(world().lock_takes, 1) << "one close, not two";
}

// A move assignment whose close of the target's own handle fails: the target
// takes the source's handle all the same, and the failed handle is not lost
// but handed to the source, with its failed close: the source's close()
// closes it, its destructor would not.
TEST_F(CppLayerTest, AMoveAssignmentWhoseCloseFailsHandsTheOldHandleToTheSource) {
  Node target = open_node(0);
  Node source = open_node(1);
  int old_handle = target.handle();
  int moved_handle = source.handle();
  region()->ResetInProgress = 1;  // the close waits for readiness, then fails
  target = std::move(source);
  EXPECT_EQ(target.handle(), moved_handle);
  EXPECT_EQ(target.node(), 1);
  EXPECT_EQ(region()->Slots[old_handle].Free, 0) << "the failed close freed the handle";
  ASSERT_TRUE(source.is_open()) << "the handle whose close failed was lost";
  EXPECT_EQ(source.handle(), old_handle);
  EXPECT_EQ(source.node(), 0);
  region()->ResetInProgress = 0;
  EXPECT_TRUE(source.close());
  EXPECT_EQ(region()->Slots[old_handle].Free, 1) << "the kept handle was not closed later";
  EXPECT_EQ(region()->Slots[moved_handle].Free, 0);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST_F(CppLayerTest, BothSendsDeliverTheReplySizedFromItsHeader) {
  answer_requests();  // echoes the message the frame carried
  Node node = open_node();
  // A byte past the declared length is neither sent nor part of the reply.
  Bytes request = {1, 1, 2, 0, 0, 0, 0x10, 0xa, 0xb, 0xee};
  // The header declares 6 + 1 + 2 = 9 bytes and the request has 10, so the final 0xee does not
  // belong to the message.
  Bytes message(request.begin(), request.end() - 1);
  auto reply = node.send(request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, message);

  // The filler differs from every byte of the message, so bytes that were not written cannot pass
  // for a reply.
  Bytes buffer(node.reply_buffer_size(), 0x77);
  auto length = node.send(request, buffer);
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, message.size());
  EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));

  // In place: the request at the start of the buffer.
  std::ranges::copy(request, buffer.begin());
  // Request and reply share memory here, so the request must have been taken over before the reply
  // is written on top of it.
  length = node.send(std::span(buffer).first(request.size()), buffer);
  ASSERT_TRUE(length);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
}

TEST_F(CppLayerTest, SpanSendRefusesABufferSmallerThanTheLibraryMayWrite) {
  answer_requests();
  struct Case {
    int buffer_kb;
    std::size_t buffer;
    bool accepted;
  } cases[] = {
      {1, 1024, false},  // the handle's size, but the exchange may copy 4262
      {1, SPLINK_MAX_REPLY_LENGTH - 1, false},
      {1, SPLINK_MAX_REPLY_LENGTH, true},
      {8, 8191, false},  // below the handle's own size
      {8, 8192, true},
  };
  Bytes request = {1, 1, 0, 0, 0, 0, 0x10};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buffer_kb) + " KB handle, buffer " + std::to_string(c.buffer));
    Node node = open_node(0, c.buffer_kb);
    // The larger of the two sizes counts: a 1 KB handle needs 4262 bytes and an 8 KB handle 8192.
    // The accepted cases sit exactly on that limit, and the refused ones below it.
    EXPECT_EQ(node.reply_buffer_size(),
              std::max<std::size_t>(c.buffer_kb * 1024, SPLINK_MAX_REPLY_LENGTH));
    Bytes buffer(c.buffer);
    // Drops the accesses made by opening the Node, so an empty trace means that the refused send
    // did nothing.
    forget_history();
    auto length = node.send(request, buffer);
    EXPECT_EQ(bool(length), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(length.error(), errc::invalid_buffer);
      EXPECT_TRUE(world().trace.empty()) << "the region was touched";
    }
  }
}

TEST_F(CppLayerTest, ARequestShorterThanItsHeaderSaysIsNotSent) {
  answer_requests();
  Node node = open_node();
  forget_history();
  // The header claims 3 command bytes, so 9 in all, but there are 7.
  Bytes cut = {1, 3, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(node.send(cut).error(), errc::invalid_buffer);
  Bytes buffer(node.reply_buffer_size());
  EXPECT_EQ(node.send(cut, buffer).error(), errc::invalid_buffer);
  EXPECT_TRUE(world().trace.empty());
}

TEST_F(CppLayerTest, AReplyHeaderClaimingMoreThanTheExchangeCopiesIsRefused) {
  // 6 + 255 + 65535 bytes claimed; the exchange area holds at most 4262.
  world().on_signal = [](int) { leave_answer(0, {1, 0xff, 0xff, 0xff, 0, 0}, 6); };
  // A 32 KB handle gives a reply buffer of 32768 bytes, well above the 4262 of the exchange, so a
  // buffer that is too small cannot be what refuses the call.
  Node node = open_node(0, 32);
  Bytes request = {1, 0, 0, 0, 0, 0};
  Bytes buffer(node.reply_buffer_size());
  EXPECT_EQ(node.send(request, buffer).error(), errc::system_error);
}

// ---------------------------------------------------------------------------
// Events and stop requests
// ---------------------------------------------------------------------------

TEST_F(CppLayerTest, AnEventIsDeliveredAndAResetEventSaysSo) {
  Node node = open_node();
  register_idle(node);
  after(kSecond, [] { post_reset_event(0, 0x1234); });
  auto reset = node.next_event();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->is_reset());
  // Only the low byte of the posted 0x1234 is reported: 0x34.
  EXPECT_EQ(reset->reset_code(), 0x34);
  EXPECT_EQ(reset->bytes().size(), 10u);
  expect_next_wait_waits(node);
}

TEST_F(CppLayerTest, AStopBeforeTheCallEndsItWithoutTouchingTheRegion) {
  Node node = open_node();
  std::stop_source stop;
  stop.request_stop();
  forget_history();
  EXPECT_EQ(node.next_event(stop.get_token()).error(), errc::deregistered);
  // The same stop is an error for an event wait, which has no event to return, but a normal end
  // for a heartbeat.
  EXPECT_TRUE(node.heartbeat(stop.get_token()));
  EXPECT_TRUE(world().trace.empty());
}

TEST_F(CppLayerTest, AStopDuringTheWaitEndsItWithinOneLookAndLeavesNothingPending) {
  Node node = open_node();
  register_idle(node);
  std::stop_source stop;
  int64_t stop_at = world().now_us + 10 * kSecond;
  // The stop is requested from within the wait's own pause, on the test thread.
  at(stop_at, [&stop] { stop.request_stop(); });
  auto event = node.next_event(stop.get_token());
  EXPECT_EQ(event.error(), errc::deregistered);
  EXPECT_LE(world().now_us, stop_at + kLook);
  // Both words must be back at 0: a cancel left set would end the next wait before any event came.
  EXPECT_EQ(record(node.handle()).EventCancel, 0);
  EXPECT_EQ(record(node.handle()).EventWaiting, 0);
  expect_next_wait_waits(node);
}

TEST_F(CppLayerTest, AStopBeforeArmingOnARegisteredHandleEndsTheCallOnceArmed) {
  Node node = open_node();
  register_idle(node);
  // The call waits for readiness; the stop comes meanwhile.
  region()->ResetInProgress = 1;
  std::stop_source stop;
  // Stop at 2 s, readiness at 5 s. The handle is already registered, so the withdrawal is accepted
  // at once and stays pending until the call arms.
  after(2 * kSecond, [&stop] { stop.request_stop(); });
  after(5 * kSecond, [] { region()->ResetInProgress = 0; });
  EXPECT_EQ(node.next_event(stop.get_token()).error(), errc::deregistered);
  EXPECT_EQ(record(node.handle()).EventCancel, 0) << "a withdrawal is left pending";
  expect_next_wait_waits(node);
}

TEST_F(CppLayerTest, AStopBeforeTheFirstRegistrationIsRetriedUntilTheCallReturns) {
  Node node = open_node();
  // Nothing registered yet: the first withdrawal finds nothing; later ones,
  // from the layer's own thread, meet the call once it is armed.
  region()->ResetInProgress = 1;
  std::stop_source stop;
  after(2 * kSecond, [&stop] { stop.request_stop(); });
  after(5 * kSecond, [] { region()->ResetInProgress = 0; });
  EXPECT_EQ(node.next_event(stop.get_token()).error(), errc::deregistered);
  // The stop callback's own withdrawal runs on the test thread and is not counted here, so one or
  // more proves the retry from the layer's thread.
  EXPECT_GE(baton.withdrawals_from_other_threads, 1);
  EXPECT_EQ(record(node.handle()).EventCancel, 0);
  EXPECT_EQ(record(node.handle()).EventWaiting, 0);
  expect_next_wait_waits(node);
}

TEST_F(CppLayerTest, AWithdrawalACallLeftUnreportedIsConsumedAndWhatItDeliversIsKept) {
  Node node = open_node();
  register_idle(node);
  // The call waits for the node's State, the stop withdraws it meanwhile and
  // the call times out without reporting the withdrawal. The layer's next
  // call reports it; here that call delivers a reset event instead.
  node_state(0) = 2;
  std::stop_source stop;
  after(2 * kSecond, [&stop] { stop.request_stop(); });
  // Placed after the first call has timed out, so the reset event meets the further call with
  // which the layer collects the withdrawal.
  after(50 * kSecond, [] {
    post_reset_event(0, 9);
    node_state(0) = 1;
  });
  // The caller gets the outcome of its own call, not that of the collecting call after it.
  EXPECT_EQ(node.next_event(stop.get_token()).error(), errc::timeout);
  EXPECT_EQ(record(node.handle()).EventCancel, 0) << "the withdrawal is left pending";
  int64_t before = world().now_us;
  auto kept = node.next_event();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->is_reset());
  // The clock stands still, so the event came from what the Node had kept and not from a new wait.
  EXPECT_EQ(world().now_us, before) << "the kept event was not returned at once";
  expect_next_wait_waits(node);
}

TEST_F(CppLayerTest, ASecondWaitOnTheNodeIsRefusedWithoutTouchingTheRegion) {
  Node node = open_node();
  register_idle(node);
  // Starts with a different error, so that a callback which never ran cannot look like the
  // expected refusal.
  splink::Result<splink::Event> second = errc::timeout;
  after(kSecond, [&] {
    forget_history();
    second = node.next_event();
    EXPECT_TRUE(world().trace.empty());
    // Ends the first wait, which must still work after the refused second one.
    post_event(0, event_bytes(0x05, 0x06));
  });
  auto first = node.next_event();
  EXPECT_TRUE(first);
  EXPECT_EQ(second.error(), errc::already_waiting);
}

TEST_F(CppLayerTest, FiltersPassEventsOverAndAZeroByteInOneIsRefused) {
  Node node = open_node();
  register_idle(node);
  // A filter names events to skip: the event with command 0x4a is passed over and the one with
  // 0x4b is delivered.
  std::vector<std::string> filters = {"\x4a"};
  after(kSecond, [] {
    post_event(0, event_bytes(0x4a, 1));
    post_event(0, event_bytes(0x4b, 2));
  });
  auto event = node.next_event({}, filters);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message().command()[0], 0x4b);
  // The length is given because the text contains a zero byte. The library takes filters as C
  // strings and would see only the 0x4a before it.
  std::vector<std::string> bad = {std::string("\x4a\0\x01", 3)};
  forget_history();
  EXPECT_EQ(node.next_event({}, bad).error(), errc::invalid_buffer);
  EXPECT_TRUE(world().trace.empty());
}

TEST_F(CppLayerTest, TheLongestEventIsDeliveredWholeWhateverTheBufferSizeWordSays) {
  Node node = open_node(0, 1);
  EXPECT_EQ(node.event_buffer_size(), 1024u);
  // A hostile BufferSize word does not make the layer's buffer too small:
  // the library never writes more than one slot.
  record(node.handle()).BufferSize = 1 << 20;
  register_idle(node);
  Bytes longest(SPLINK_RING_SLOT_SIZE, 0x33);
  longest[1] = 1;
  // What the slot has left for data after 6 header bytes and 1 command byte; the high byte of the
  // length stays 0.
  longest[2] = SPLINK_RING_SLOT_SIZE - 7;
  longest[3] = 0;
  after(kSecond, [longest] { post_event(0, longest); });
  auto event = node.next_event();
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->bytes().size(), SPLINK_RING_SLOT_SIZE);
}

// ---------------------------------------------------------------------------
// Heartbeat
// ---------------------------------------------------------------------------

TEST_F(CppLayerTest, AStopEndsTheHeartbeatAndAFailureClearsItsMark) {
  answer_requests();
  Node node = open_node();
  std::stop_source stop;
  after(12 * kSecond, [&stop] { stop.request_stop(); });
  EXPECT_TRUE(node.heartbeat(stop.get_token()));
  EXPECT_EQ(record(node.handle()).HeartbeatActive, 0);
  // At most 18 virtual seconds: the stop comes at 12, and the heartbeat may take 5 more, with 1 to
  // spare, to notice it.
  EXPECT_LE(world().now_us, 12 * kSecond + 5 * kSecond + kSecond);

  answer_requests(0, {2, 0, 0, 0, 1, 0});  // Status 1: the beat failed
  // An empty token can never ask for a stop, so only the failing beat can end this call.
  EXPECT_EQ(node.heartbeat({}).error(), errc::hb_failed);
  EXPECT_EQ(record(node.handle()).HeartbeatActive, 0) << "the failed beat's mark is left";
}

// What on_beat saw of one beat.
struct SeenBeat {
  std::error_code result;
  int reply_status;
  bool answered;
  bool lock_held;
  bool operator==(const SeenBeat&) const = default;
};

// on_beat is given every beat the library reports, as a Beat: the
// exchange's code, the reply's Status, and whether the SP answered.
TEST_F(CppLayerTest, OnBeatSeesEachBeatAsTheLibraryReportsIt) {
  const std::error_code ok{RC_SUCCESS, splink::category()};
  const std::error_code failed = errc::hb_failed, timed_out = errc::timeout;
  using Relay = std::function<void()>;
  Relay answered = [] { answer_requests(); };
  Relay status_1 = [] { answer_requests(0, {2, 0, 0, 0, 1, 0}); };
  Relay silent = [] { world().on_signal = nullptr; };
  Relay gone = [] { world().on_signal = [](int) { world().segment_holders.clear(); }; };
  struct Case {
    const char* name;
    Relay relay;
    int64_t stop_at;  // 0: no stop
    std::error_code error;
    std::vector<SeenBeat> beats;
  } cases[] = {
      // clang-format off
      {"answered until stopped", answered, 12 * kSecond, ok,
       std::vector<SeenBeat>(3, {ok, 0, true, false})},
      {"reply Status 1", status_1, 0, failed, {{ok, 1, false, false}}},
      {"no reply", silent, 0, failed, {{timed_out, -1, false, false}}},
      {"the relay gone while its reply is awaited", gone, 0, failed,
       {{timed_out, -1, false, false}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start_service(2, 2);
    c.relay();
    Node node = open_node();
    std::stop_source stop;
    if (c.stop_at) at(c.stop_at, [&stop] { stop.request_stop(); });
    std::vector<SeenBeat> seen;
    auto result = node.heartbeat(stop.get_token(), [&seen](const splink::Beat& beat) {
      seen.push_back({beat.result, beat.reply_status, beat.answered(), world().lock_held});
    });
    EXPECT_EQ(result ? ok : result.error(), c.error);
    EXPECT_EQ(seen, c.beats);
    EXPECT_EQ(record(node.handle()).HeartbeatActive, 0);
  }
}

struct OnBeatFailure {
  int beat;
};

// An exception from on_beat does not pass through the library's frames: it
// ends the heartbeat after that beat (no pause, no further beat, on_beat not
// called again, the mark cleared, no lock left), and heartbeat() throws it
// once the library call has returned. The Node's heartbeat runs again.
TEST_F(CppLayerTest, AnExceptionFromOnBeatEndsTheHeartbeatAndComesOutOfIt) {
  struct Case {
    const char* name;
    std::function<void()> relay;
    int throw_at;
    size_t signals;
  } cases[] = {
      {"at the first beat", [] { answer_requests(); }, 1, 1},
      {"at the third beat", [] { answer_requests(); }, 3, 3},
      {"at a failed beat",
       [] {
         answer_requests(0, {2, 0, 0, 0, 1, 0});
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start_service(2, 2);
    c.relay();
    Node node = open_node();
    forget_history();
    int calls = 0;
    int thrown_at = 0;
    try {
      (void)node.heartbeat({}, [&](const splink::Beat&) {
        ++calls;
        if (calls == c.throw_at) throw OnBeatFailure{calls};
      });
    } catch (const OnBeatFailure& failure) {
      thrown_at = failure.beat;
    }
    EXPECT_EQ(thrown_at, c.throw_at) << "the callback's own exception";
    EXPECT_EQ(calls, c.throw_at);
    EXPECT_EQ(world().signals.size(), c.signals);
    EXPECT_EQ(pauses_of(5 * kSecond), c.throw_at - 1) << "no pause after the beat that threw";
    EXPECT_EQ(record(node.handle()).HeartbeatActive, 0);
    EXPECT_FALSE(world().lock_held);

    answer_requests();
    std::stop_source stop;
    after(7 * kSecond, [&stop] { stop.request_stop(); });
    int beats = 0;
    EXPECT_TRUE(node.heartbeat(stop.get_token(), [&beats](const splink::Beat&) { ++beats; }));
    EXPECT_EQ(beats, 2);
  }
}

// ---------------------------------------------------------------------------
// The wait scenarios both layers run (tests/layers/wait_scenarios.json)
// ---------------------------------------------------------------------------

nlohmann::json wait_scenarios(const char* kind) {
  std::ifstream file(SPLINK_WAIT_SCENARIOS);
  EXPECT_TRUE(file) << "cannot read " << SPLINK_WAIT_SCENARIOS;
  return nlohmann::json::parse(file)[kind];
}

// Stops a call once it blocks: a stop request or a close from another thread.
std::jthread stop_once_blocked(const nlohmann::json& scenario, ScriptedLibrary& library, Node& node,
                               std::stop_source& stop) {
  std::string how = scenario.value("stop_by", "");
  // No stop planned: an empty jthread has nothing to join, and the script itself has to end the
  // call.
  if (how.empty()) return {};
  return std::jthread([how, &library, &node, &stop] {
    // Waits for the call to block first, so that the stop always meets a waiting call and not one
    // about to start.
    EXPECT_TRUE(library.wait_until_blocked());
    if (how == "close")
      EXPECT_TRUE(node.close());
    else
      stop.request_stop();
  });
}

// The name of the code a call ended with; null for success.
nlohmann::json code_name(const splink::Result<void>& result) {
  // Gives JSON in both cases, so the outcome can be compared directly with the table's "error"
  // field, where null means success.
  if (result) return nullptr;
  return SplinkReturnCodeName(result.error().value());
}

class CppLayerScenario : public CppLayerTest {
 protected:
  void TearDown() override {
    // A test body that ends early skips its own reset, which would leave this pointing at a
    // library that no longer exists.
    scripted = nullptr;
    CppLayerTest::TearDown();
  }
};

TEST_F(CppLayerScenario, EventRunsEndAsTheTableSays) {
  for (const auto& scenario : wait_scenarios("event_scenarios")) {
    SCOPED_TRACE(scenario["name"].get<std::string>());
    Node node = open_node();
    // Built after the Node was opened, and set as the active script on the next line, so the open
    // itself is not part of the scenario.
    ScriptedLibrary library(scenario, false);
    scripted = &library;
    std::stop_source stop;
    nlohmann::json delivered = nlohmann::json::array();
    // A null count becomes -1, which no number of events equals, so the watch then runs until a
    // stop or an error ends it.
    int count = scenario["count"].is_null() ? -1 : scenario["count"].get<int>();
    splink::Result<void> result;
    {
      // The inner block joins this thread before the results are checked, so a stop or close still
      // under way cannot change them afterwards.
      std::jthread stopper = stop_once_blocked(scenario, library, node, stop);
      result = node.watch(stop.get_token(), [&](const splink::Event& event) {
        std::string hex;
        for (std::uint8_t byte : event.bytes()) {
          static constexpr char kDigits[] = "0123456789abcdef";
          // The high four bits first, then the low four: 0x4a gives "4a".
          hex += kDigits[byte >> 4];
          hex += kDigits[byte & 15];
        }
        delivered.push_back(hex);
        // Returning false ends the watch. With a count of 2, the second event makes 2 != 2 false.
        return static_cast<int>(delivered.size()) != count;
      });
    }
    const auto& expect = scenario["expect"];
    EXPECT_EQ(delivered, expect["events"]);
    EXPECT_EQ(code_name(result), expect["error"]);
    // Shows how often the layer went back to the library, which the delivered events alone would
    // not tell.
    EXPECT_EQ(library.calls(), expect["calls"].get<int>());
    EXPECT_EQ(library.left_behind(), "");
    // Cleared while the library still exists, so the Node's destructor and the next open reach the
    // real functions again.
    scripted = nullptr;
  }
}

TEST_F(CppLayerScenario, HeartbeatsEndAsTheTableSays) {
  for (const auto& scenario : wait_scenarios("heartbeat_scenarios")) {
    SCOPED_TRACE(scenario["name"].get<std::string>());
    Node node = open_node();
    ScriptedLibrary library(scenario, true);
    scripted = &library;
    std::stop_source stop;
    splink::Result<void> result;
    nlohmann::json beats = nlohmann::json::array();
    int raise_at = scenario.value("raise_at", 0);
    bool raised = false;
    try {
      std::jthread stopper = stop_once_blocked(scenario, library, node, stop);
      result = node.heartbeat(stop.get_token(), [&](const splink::Beat& beat) {
        beats.push_back(
            {SplinkReturnCodeName(beat.result.value()), beat.reply_status, beat.answered()});
        if (static_cast<int>(beats.size()) == raise_at) throw OnBeatFailure{raise_at};
      });
    } catch (const OnBeatFailure& failure) {
      raised = failure.beat == raise_at;
    }
    const auto& expect = scenario["expect"];
    EXPECT_EQ(code_name(result), expect["error"]);
    EXPECT_EQ(library.calls(), expect["calls"].get<int>());
    EXPECT_EQ(beats, expect.value("beats", nlohmann::json::array()));
    EXPECT_EQ(raised, expect.value("raised", false));
    EXPECT_EQ(library.left_behind(), "");
    scripted = nullptr;
  }
}

}  // namespace
