// event_classes NODE COUNT: what the C++ layer (include/splink.hpp) makes of
// the node's next COUNT events, one line each, for the agreement case of
// tests/cli/test_agreement.py:
//   reset CODE BYTES   a reset event (Event::is_reset), its code in hex
//   event BYTES        any other event
// Prints "waiting" once the node is open; exit status 1 when the watch
// fails, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <splink.hpp>
#include <stop_token>
#include <string>

#include "common/hex.h"

namespace {

std::string classified(const splink::Event& event) {
  if (std::optional<std::uint8_t> code = event.reset_code()) {
    char code_text[8];
    std::snprintf(code_text, sizeof code_text, "%02x", *code);
    return std::string("reset ") + code_text + " " + sptools::to_hex(event.bytes());
  }
  return "event " + sptools::to_hex(event.bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: event_classes NODE COUNT\n");
    return 2;
  }
  splink::ignore_service_wakeups();
  int wanted = std::atoi(argv[2]);
  auto node = splink::Node::open(std::atoi(argv[1]), 1);
  if (!node) {
    std::fprintf(stderr, "event_classes: Node::open: %s\n", node.error().message().c_str());
    return 1;
  }
  std::printf("waiting\n");
  std::fflush(stdout);
  int seen = 0;
  auto watched = node->watch(std::stop_token{}, [&](const splink::Event& event) {
    std::printf("%s\n", classified(event).c_str());
    std::fflush(stdout);
    return ++seen < wanted;
  });
  if (!watched) {
    std::fprintf(stderr, "event_classes: watch: %s\n", watched.error().message().c_str());
    return 1;
  }
  return 0;
}
