// The lines events --syslog writes, and their priorities.
#include <gtest/gtest.h>
#include <splink.h>
#include <syslog.h>

#include <splink.hpp>
#include <vector>

#include "event_lines.h"

namespace splinkctl {
namespace {

// Each line comes from the one decoded splink::Event, as the printed line
// and the JSON object do: the reset verdict is the C++ layer's.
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
      // As it reaches the caller: 15 bytes, the last five past its length.
      {{0x05, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x33, 0, 0, 0, 0, 0},
       LOG_WARNING,
       "node 3 RESET event code 0x33 type 0x05 command 050210 data 33"},
      // Type and command of a reset, but two data bytes: an ordinary event.
      {{0x05, 0x03, 0x02, 0x00, 0x00, 0x00, 0x05, 0x02, 0x10, 0x07, 0x08},
       LOG_INFO,
       "node 3 event type 0x05 command 050210 data 0708"},
  };
  for (const Case& c : cases) {
    auto event = splink::Event::from_buffer(c.event);
    ASSERT_TRUE(event.has_value()) << c.text;
    EventLines lines = event_lines(3, *event);
    EXPECT_EQ(lines.log.text, c.text);
    EXPECT_EQ(lines.log.priority, c.priority) << c.text;
    EXPECT_EQ(lines.log.text.find('\n'), std::string::npos);
    bool reset = event->is_reset();
    EXPECT_EQ(lines.text.starts_with("RESET EVENT code "), reset) << lines.text;
    EXPECT_EQ(lines.json["reset"], reset) << c.text;
    EXPECT_EQ(lines.json.contains("reset_code"), reset) << c.text;
    EXPECT_EQ(lines.json["message"]["hex"].get<std::string>().size(), 2 * event->bytes().size());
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
