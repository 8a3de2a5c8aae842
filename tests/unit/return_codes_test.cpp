// The header's SplinkReturnCodeName: every code the library returns has its
// own name, and numbers between or beyond them are reported as unknown.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "splink.h"

namespace {

TEST(ReturnCodeName, NamesEveryCodeAfterItsConstant) {
  const struct {
    int rc;
    const char* name;
  } codes[] = {
      {RC_SUCCESS, "RC_SUCCESS"},
      {RC_INVALID_HANDLE, "RC_INVALID_HANDLE"},
      {RC_TIMEOUT, "RC_TIMEOUT"},
      {RC_OPEN_FAILED, "RC_OPEN_FAILED"},
      {RC_CLOSE_FAILED, "RC_CLOSE_FAILED"},
      {RC_ALREADY_WAITING, "RC_ALREADY_WAITING"},
      {RC_NOT_REGISTERED, "RC_NOT_REGISTERED"},
      {RC_SYSTEM_ERROR, "RC_SYSTEM_ERROR"},
      {RC_INVALID_BUFFER, "RC_INVALID_BUFFER"},
      {RC_DEREGISTERED, "RC_DEREGISTERED"},
      {RC_ALREADY_OPEN, "RC_ALREADY_OPEN"},
      {RC_HB_ALREADY_REGISTERED, "RC_HB_ALREADY_REGISTERED"},
      {RC_HB_FAILED, "RC_HB_FAILED"},
      {RC_HB_NOT_REGISTERED, "RC_HB_NOT_REGISTERED"},
  };
  std::set<std::string> names;
  for (const auto& code : codes) {
    EXPECT_STREQ(SplinkReturnCodeName(code.rc), code.name) << code.rc;
    names.insert(SplinkReturnCodeName(code.rc));
  }
  EXPECT_EQ(names.size(), std::size(codes));
}

TEST(ReturnCodeName, NumbersThatAreNoCodeAreUnknown) {
  for (int rc : {-1, 3, 11, 12, 13, 16, 19, 256}) {
    EXPECT_STREQ(SplinkReturnCodeName(rc), "RC_UNKNOWN") << rc;
  }
}

}  // namespace
