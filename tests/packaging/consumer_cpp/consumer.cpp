// A C++20 program built against an installed splink through find_package,
// once with the shared and once with the static library, on the C++ layer
// <splink.hpp>. It opens the node given on the command line, sends a
// message with data bytes through both sends, checks the echoes and closes
// the handle.
#include <algorithm>
#include <array>
#include <cstdio>
#include <splink.hpp>
#include <string>
#include <vector>

namespace {

int report(const char *call, const std::error_code &error) {
  std::fprintf(stderr, "consumer_cpp: %s: %s (%s %d)\n", call, error.message().c_str(),
               error.category().name(), error.value());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const int node_number = argc > 1 ? std::stoi(argv[1]) : 1;
  auto node = splink::Node::open(node_number, 1);
  if (!node) return report("Node::open", node.error());
  // Type 2, CommandLength 1, DataLength 3, Status 0, reserved; command 20, data 01 02 03.
  const std::array<std::uint8_t, 3> data{0x01, 0x02, 0x03};
  const std::array<std::uint8_t, 1> command{0x20};
  auto request = splink::Message::make(0x02, command, data);
  if (!request) return report("Message::make", request.error());
  auto reply = node->send(*request);
  if (!reply) return report("send", reply.error());
  std::vector<std::uint8_t> buffer(node->reply_buffer_size());
  auto length = node->send(*request, buffer);
  if (!length) return report("send into a buffer", length.error());
  if (auto closed = node->close(); !closed) return report("close", closed.error());
  const auto sent = request->bytes();
  if (!std::ranges::equal(*reply, sent) || *length != sent.size() ||
      !std::equal(sent.begin(), sent.end(), buffer.begin())) {
    std::fprintf(stderr, "consumer_cpp: a reply is not the echo of the request\n");
    return 1;
  }
  std::printf("consumer_cpp: echo of %zu bytes on node %d\n", sent.size(), node_number);
  return 0;
}
