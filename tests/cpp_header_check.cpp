// Includes only <splink.hpp> and uses every part of it, so that the header
// alone must compile cleanly as C++20. Built, never run: it would reach for
// the relay service's segment.
#include <cstdio>
#include <splink.hpp>
#include <stop_token>
#include <thread>

namespace {

int use_the_api() {
  std::error_code code = splink::errc::timeout;
  std::printf("%s: %s\n", code.category().name(), code.message().c_str());
  splink::Result<int> count = splink::node_count();
  if (!count) return count.error().value();
  auto node = splink::Node::open(0, 1);
  if (!node) return node.error().value();
  std::uint8_t request[] = {1, 2, 0, 0, 0, 0, 0x10, 0x01};
  auto reply = node->send(request);
  std::vector<std::uint8_t> buffer(node->reply_buffer_size());
  auto length = node->send(request, buffer);
  auto message = splink::Message::make(1, std::span(request).subspan(6), {});
  if (message) (void)node->send(*message);
  if (reply && length) {
    auto view = splink::MessageView::parse(*reply);
    if (view) std::printf("%d %zu\n", view->type(), view->data().size());
  }
  std::jthread heartbeat([&node](std::stop_token stop) { (void)node->heartbeat(stop); });
  std::stop_source stop;
  std::vector<std::string> filters = {"\x4a"};
  auto event = node->next_event(stop.get_token(), filters);
  if (event && event->is_reset()) std::printf("reset %d\n", event->reset_code().value_or(0));
  heartbeat.request_stop();
  splink::Result<void> closed = node->close();
  closed.value();
  return (*node).handle() + static_cast<int>(node->buffer_size() + node->event_buffer_size());
}

}  // namespace

int main(int argc, char**) { return argc > 99 ? use_the_api() : 0; }
