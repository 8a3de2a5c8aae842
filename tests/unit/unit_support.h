// What the unit tests on the fake platform share: the virtual clock's
// second, another process's pid, region snapshots, the syslog texts, and the
// one check that a call closed its access frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace splink::unit {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

constexpr int64_t kSecond = 1000000;  // virtual microseconds
constexpr int kOtherPid = 5151;       // a process other than the test's

// The whole region as it stands.
inline Bytes snapshot() {
  const fake::World& w = fake::world();
  return Bytes(w.bytes, w.bytes + SPLINK_SHM_SIZE);
}
inline bool region_equals(const Bytes& expected) {
  return std::memcmp(fake::world().bytes, expected.data(), expected.size()) == 0;
}

// The library's syslog messages in order; every one is at LOG_CRIT (2).
inline Lines syslog_texts() {
  Lines texts;
  for (const fake::LogLine& line : fake::world().syslog) {
    EXPECT_EQ(line.priority, 2) << line.text;
    texts.push_back(line.text);
  }
  return texts;
}

// Whether a call may release the lock before it detaches: the exchange does
// at the end of its last failed attempt, and an event wait whose retake of
// the lock failed detaches after having released it.
enum class ReleaseOrder { detach_first, either };

// Every lock taken is released exactly once and no lock is taken while one
// is held; an attachment that took the lock is detached before its last lock
// is released (a wait may release and retake the lock while it stays
// attached), unless `order` allows either; nothing stays attached and the
// lock file is free.
inline void expect_frame_closed(ReleaseOrder order = ReleaseOrder::detach_first) {
  const fake::World& w = fake::world();
  bool holding = false, in_attachment = false, released_while_attached = false;
  for (const std::string& entry : w.trace) {
    if (entry == "lock") {
      EXPECT_FALSE(holding) << "lock taken while already held";
      holding = true;
      released_while_attached = false;
    } else if (entry == "shmdt") {
      EXPECT_FALSE(released_while_attached && order == ReleaseOrder::detach_first)
          << "the lock was released before the region was "
             "detached";
      in_attachment = released_while_attached = false;
    } else if (entry == "lock-busy") {
      released_while_attached = false;  // it tried to retake the lock
    } else if (entry == "shmat") {
      in_attachment = true;
      released_while_attached = false;
    } else if (entry == "close" || entry == "unlink") {
      EXPECT_TRUE(holding) << entry << " without holding the lock";
      if (entry == "unlink") {
        holding = false;
        released_while_attached = in_attachment;
      }
    }
  }
  EXPECT_FALSE(holding) << "lock left held";
  EXPECT_FALSE(w.lock_held) << "lock file left held";
  EXPECT_EQ(w.attached, 0) << "region left attached";
  EXPECT_EQ(w.attaches, w.detaches);
  EXPECT_EQ(w.lock_takes, w.lock_releases);
}

}  // namespace splink::unit
