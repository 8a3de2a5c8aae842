// The header's SplinkReturnCodeName against the return codes' numbers as
// callers see them (written down here, not taken from the header's enum):
// each assigned number has its own name, every other number is unknown. A
// constant renumbered, a name missing or misspelt, or a name given to an
// unassigned number fails here.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "splink.h"

namespace {

const std::map<int, std::string> kNamesByNumber = {
    {0, "RC_SUCCESS"},        {1, "RC_INVALID_HANDLE"},     {2, "RC_TIMEOUT"},
    {4, "RC_OPEN_FAILED"},    {5, "RC_CLOSE_FAILED"},       {6, "RC_ALREADY_WAITING"},
    {7, "RC_NOT_REGISTERED"}, {8, "RC_SYSTEM_ERROR"},       {9, "RC_INVALID_BUFFER"},
    {10, "RC_DEREGISTERED"},  {14, "RC_ALREADY_OPEN"},      {15, "RC_HB_ALREADY_REGISTERED"},
    {17, "RC_HB_FAILED"},     {18, "RC_HB_NOT_REGISTERED"},
};

std::string expected_name(int rc) {
  auto found = kNamesByNumber.find(rc);
  return found == kNamesByNumber.end() ? "RC_UNKNOWN" : found->second;
}

TEST(ReturnCodeName, NamesEachAssignedNumberAndNoOther) {
  for (int rc = -300; rc <= 300; ++rc) {
    EXPECT_EQ(SplinkReturnCodeName(rc), expected_name(rc)) << rc;
  }
  for (int rc : {INT_MIN, INT_MIN + 1, 65536, INT_MAX}) {
    EXPECT_STREQ(SplinkReturnCodeName(rc), "RC_UNKNOWN") << rc;
  }
}

}  // namespace
