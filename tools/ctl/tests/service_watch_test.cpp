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

const ServiceBaseline kBaseline{.shm_id = 12};

// Only the segment under the key decides; what the relay service writes in
// it (ServicePid, a handle's words) is anyone's to forge and is left to the
// library's next call.
TEST(ServiceWatch, OnlyTheSegmentUnderTheKeyDecides) {
  struct Case {
    const char* name;
    int shm_id;
    ServiceVerdict verdict;
    const char* seen;  // words the end line must hold
  } cases[] = {
      {"the segment of the open", 12, ServiceVerdict::kSame, ""},
      {"segment gone", -1, ServiceVerdict::kSegmentGone, "no segment"},
      {"segment replaced", 13, ServiceVerdict::kSegmentReplaced, "now shm id 13, was 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFinding finding = judge_service(kBaseline, {c.shm_id});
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
