// The look a watch takes at its relay service: each way the service can be
// lost is told apart from a service that is still the one of the open, and
// the descriptor links that show this process holding the lock file.
#include "service_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace splinkctl {
namespace {

constexpr int kOwnPid = 4242;
constexpr int kServicePid = 77;
const ServiceBaseline kBaseline{
    .shm_id = 12, .service_pid = kServicePid, .handle = 5, .own_pid = kOwnPid};

ServiceLook healthy() {
  return {.shm_id = 12,
          .service_pid = kServicePid,
          .service_pid_status = probe::PidStatus::kAlive,
          .handle_in_range = true,
          .record_pid = kOwnPid,
          .slot_free = 0};
}

TEST(ServiceWatch, EachLossIsToldApartFromTheSameService) {
  struct Case {
    const char* name;
    void (*change)(ServiceLook&);
    ServiceVerdict verdict;
    const char* seen;  // words the end line must hold
  } cases[] = {
      {"all as after the open", [](ServiceLook&) {}, ServiceVerdict::kSame, ""},
      {"segment gone", [](ServiceLook& l) { l.shm_id = -1; }, ServiceVerdict::kSegmentGone,
       "no segment"},
      {"segment replaced", [](ServiceLook& l) { l.shm_id = 13; }, ServiceVerdict::kSegmentReplaced,
       "now shm id 13, was 12"},
      {"ServicePid changed", [](ServiceLook& l) { l.service_pid = 78; },
       ServiceVerdict::kServicePidChanged, "ServicePid is now 78, was 77"},
      {"ServicePid dead", [](ServiceLook& l) { l.service_pid_status = probe::PidStatus::kGone; },
       ServiceVerdict::kServiceDead, "(pid 77) is gone"},
      {"ServicePid not a pid",
       [](ServiceLook& l) { l.service_pid_status = probe::PidStatus::kNotAPid; },
       ServiceVerdict::kServiceNotAPid, "names no process"},
      {"record names another process", [](ServiceLook& l) { l.record_pid = 99; },
       ServiceVerdict::kHandleNotOurs, "its Pid is 99"},
      {"record closed", [](ServiceLook& l) { l.record_pid = -1; }, ServiceVerdict::kHandleNotOurs,
       "no longer ours"},
      {"handle free again", [](ServiceLook& l) { l.slot_free = 1; }, ServiceVerdict::kHandleNotOurs,
       "its Free 1"},
      {"handle out of range", [](ServiceLook& l) { l.handle_in_range = false; },
       ServiceVerdict::kHandleOutOfRange, "outside 1..255"},
      // The first fault wins: a new segment explains its other words.
      {"replaced segment with another ServicePid",
       [](ServiceLook& l) {
         l.shm_id = 13;
         l.service_pid = 78;
         l.record_pid = -1;
       },
       ServiceVerdict::kSegmentReplaced, "now shm id 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLook look = healthy();
    c.change(look);
    ServiceFinding finding = judge_service(kBaseline, look);
    EXPECT_EQ(finding.verdict, c.verdict) << verdict_name(finding.verdict);
    EXPECT_EQ(finding.lost(), c.verdict != ServiceVerdict::kSame);
    EXPECT_NE(finding.seen.find(c.seen), std::string::npos) << finding.seen;
  }
}

// A file of the test's own stands in for the lock: held while a descriptor
// is open on it, also once unlinked, and no more once closed.
TEST(ServiceWatch, ProcessHoldsTheLockWhileADescriptorIsOpen) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/service-watch-lock-" + std::to_string(getpid());
  EXPECT_FALSE(process_holds_lock(path));
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(process_holds_lock(path));
  EXPECT_FALSE(process_holds_lock(path + "2"));
  unlink(path.c_str());
  EXPECT_TRUE(process_holds_lock(path)) << "an unlinked lock is still held";
  close(fd);
  EXPECT_FALSE(process_holds_lock(path));
}

}  // namespace
}  // namespace splinkctl
