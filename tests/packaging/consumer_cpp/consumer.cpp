// A C++ program built against an installed splink through find_package,
// once with the shared and once with the static library. It opens the node
// given on the command line, sends a framed message with data bytes, checks
// the echo and closes the handle.
#include <splink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

int report(const char *call, int rc) {
  std::fprintf(stderr, "consumer_cpp: %s returned %s (%d)\n", call, SplinkReturnCodeName(rc), rc);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const int node = argc > 1 ? std::stoi(argv[1]) : 1;
  int handle = 0;
  if (int rc = OpenSPDriverNode(&handle, 1, node, nullptr, 0); rc != RC_SUCCESS) {
    return report("OpenSPDriverNode", rc);
  }
  // Type 2, CommandLength 1, DataLength 3, Status 0, reserved; command 20, data 01 02 03.
  const std::array<unsigned char, 10> request{0x02, 0x01, 0x03, 0x00, 0x00,
                                              0x00, 0x20, 0x01, 0x02, 0x03};
  // Never less than the most the library writes, whatever the segment says.
  std::array<unsigned char, SPLINK_MAX_REPLY_LENGTH> buffer{};
  std::copy(request.begin(), request.end(), buffer.begin());
  const int rc = SystemDataIO(handle, buffer.data(), 0);
  const int close_rc = CloseSPDriver(handle);
  if (rc != RC_SUCCESS) return report("SystemDataIO", rc);
  if (close_rc != RC_SUCCESS) return report("CloseSPDriver", close_rc);
  if (!std::equal(request.begin(), request.end(), buffer.begin())) {
    std::fprintf(stderr, "consumer_cpp: the reply is not the echo of the request\n");
    return 1;
  }
  std::printf("consumer_cpp: echo of %zu bytes on node %d\n", request.size(), node);
  return 0;
}
