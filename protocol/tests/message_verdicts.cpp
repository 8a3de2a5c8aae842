// Prints what the rules of protocol/message.h make of each message of a
// table (message_cases.txt): one line per case, "exact prefix reset" in the
// table's own notation. The Python test runs the same table through the
// Python module and compares its verdicts with these.
#include <cstdio>
#include <exception>

#include "message_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s message_cases.txt\n", argv[0]);
    return 2;
  }
  try {
    for (const message_cases::Case& c : message_cases::read_cases(argv[1])) {
      message_cases::Verdict v = message_cases::protocol_verdict(c.bytes);
      std::string prefix = v.prefix ? std::to_string(*v.prefix) : "none";
      if (v.reset)
        std::printf("%s %s %02x\n", v.exact ? "yes" : "no", prefix.c_str(), unsigned{*v.reset});
      else
        std::printf("%s %s -\n", v.exact ? "yes" : "no", prefix.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
