// The look a watch takes at its relay service: a segment gone or replaced is
// told apart from the segment of the open, and
// the descriptor links that show this process holding the lock file.
#include "service_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace splinkctl {
namespace {

const ServiceBaseline kBaseline{.shm_id = 12, .handle = 3, .pid = 700};

// The segment under the key and the watch's own handle decide; ServicePid
// and the other words the relay service writes are anyone's to forge and
// are left to the library's next call.
TEST(ServiceWatch, TheSegmentAndTheWatchsOwnHandleDecide) {
  struct Case {
    const char* name;
    ServiceLook look;
    ServiceVerdict verdict;
    const char* seen;  // words the end line must hold
  } cases[] = {
      {"the segment of the open", {12, 700}, ServiceVerdict::kSame, ""},
      {"the segment unreadable: no record to judge", {12, std::nullopt}, ServiceVerdict::kSame, ""},
      {"segment gone", {-1, std::nullopt}, ServiceVerdict::kSegmentGone, "no segment"},
      {"segment replaced", {13, 700}, ServiceVerdict::kSegmentReplaced, "now shm id 13, was 12"},
      {"records cleared by a relay started again",
       {12, -1},
       ServiceVerdict::kHandleReset,
       "handle 3 names pid -1, not this process (700)"},
      {"handle given to another process", {12, 701}, ServiceVerdict::kHandleReset, "names pid 701"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFinding finding = judge_service(kBaseline, c.look);
    EXPECT_EQ(finding.verdict, c.verdict) << verdict_name(finding.verdict);
    EXPECT_EQ(finding.lost(), c.verdict != ServiceVerdict::kSame);
    EXPECT_EQ(finding.segment_ours(), c.verdict == ServiceVerdict::kSame);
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
