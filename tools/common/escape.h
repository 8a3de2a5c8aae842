// Text echoed back from the user's input or from the segment, made safe for
// a terminal: a control byte typed into a batch line (an ESC sequence) or
// found in a reply must not reach the terminal as it is, and a NUL must not
// cut a message short.
#ifndef SPLINK_TOOLS_ESCAPE_H
#define SPLINK_TOOLS_ESCAPE_H

#include <string>
#include <string_view>

namespace sptools {

// Printable ASCII passes; a backslash doubles; \n \r \t read as such; every
// other byte (controls, DEL, bytes above 0x7f) reads \xHH.
std::string escape_text(std::string_view text);

}  // namespace sptools

#endif
