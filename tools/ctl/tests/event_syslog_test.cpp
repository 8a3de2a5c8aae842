// The lines events --syslog writes, and their priorities.
#include <gtest/gtest.h>
#include <splink.h>
#include <syslog.h>

#include <splink.hpp>
#include <vector>

#include "workers.h"

namespace splinkctl {
namespace {

// An event is a six-byte header (type, command length, data length low byte first, status,
// reserved), then command and data bytes. In the first case 05 02 01 00 splits 0a 0b 0c into
// command 0a0b and data 0c. The fourth declares one command and two data bytes but carries just
// aa, so its data reads as a dash and the line says so, still at LOG_INFO.
TEST(EventLogLine, OneLinePerEventWithNodeTypeCommandAndData) {
  struct Case {
    std::vector<std::uint8_t> event;
    int priority;
    const char* text;
  } cases[] = {
      {{0x05, 0x02, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x0b, 0x0c},
       LOG_INFO,
       "node 3 event type 0x05 command 0a0b data 0c"},
      {{0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, LOG_INFO, "node 3 event type 0x07 command - data -"},
      // The reset event the library builds: Type 5, command 5 2 16, the code.
      {{0x05, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x07},
       LOG_WARNING,
       "node 3 RESET event code 0x07 type 0x05 command 050210 data 07"},
      {{0x05, 0x01, 0x02, 0x00, 0x00, 0x00, 0xaa},
       LOG_INFO,
       "node 3 event type 0x05 command aa data - (shorter than its header declares)"},
      {{0x05, 0x01}, LOG_WARNING, "node 3 malformed event: 2 bytes, shorter than a header: 0501"},
  };
  for (const Case& c : cases) {
    LogLine line = event_log_line(3, c.event);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.priority, c.priority) << c.text;
    EXPECT_EQ(line.text.find('\n'), std::string::npos);
  }
}

// events --syslog prints an event on standard output through the C++ layer
// (Event::is_reset) and logs it through event_log_line: one event must get
// the same verdict on both.
TEST(EventLogLine, ResetVerdictAgreesWithTheCppLayer) {
  // The later events each depart from the plain reset in one way: two data bytes, no data, type 4.
  // No verdict is written down for them, just that both layers agree.
  const std::vector<std::uint8_t> events[] = {
      {0x05, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x07},
      {0x05, 0x03, 0x02, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x07, 0x08},
      {0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10},
      {0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x07},
  };
  for (const auto& event : events) {
    auto cpp_event = splink::Event::from_buffer(event);
    ASSERT_TRUE(cpp_event.has_value());
    LogLine line = event_log_line(0, event);
    bool logged_as_reset = line.text.find("RESET") != std::string::npos;
    EXPECT_EQ(logged_as_reset, cpp_event->is_reset()) << line.text;
    // Priority can stand for the reset verdict because these events all hold a full header; a
    // malformed one is a warning without being a reset.
    EXPECT_EQ(line.priority == LOG_WARNING, cpp_event->is_reset()) << line.text;
  }
}

TEST(EventLogLine, EventsThatWereDroppedAreWarnings) {
  // A dropped event leaves no bytes to print, so the line is built from the node and the return
  // code alone.
  LogLine malformed = lost_event_log_line(0, RC_SYSTEM_ERROR);
  EXPECT_EQ(malformed.priority, LOG_WARNING);
  EXPECT_EQ(malformed.text,
            "node 0 a malformed event (its header claims more than 256 bytes) was dropped "
            "(RegisterForEvents RC_SYSTEM_ERROR)");
  LogLine too_long = lost_event_log_line(1, RC_INVALID_BUFFER);
  EXPECT_EQ(too_long.priority, LOG_WARNING);
  EXPECT_NE(too_long.text.find("too long for the buffer"), std::string::npos);
}

}  // namespace
}  // namespace splinkctl
