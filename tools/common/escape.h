// Text echoed back from the user's input or from the segment, made safe for
// a terminal: a control byte typed into a batch line (an ESC sequence) or
// found in a reply must not reach the terminal as it is, and a NUL must not
// cut a message short. And text bound for a JSON string, which must be valid
// UTF-8: an argument or a batch line may hold any bytes.
#ifndef SPLINK_TOOLS_ESCAPE_H
#define SPLINK_TOOLS_ESCAPE_H

#include <string>
#include <string_view>

namespace sptools {

// Printable ASCII passes; a backslash doubles; \n \r \t read as such; every
// other byte (controls, DEL, bytes above 0x7f) reads \xHH.
std::string escape_text(std::string_view text);

// Valid UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) passes as it is, control characters included (a JSON writer
// escapes those); each byte that does not belong to a valid sequence reads
// \xHH. The result is valid UTF-8, and valid text is left alone, so it may
// run over text that was made valid already. A backslash stays single, so
// \xHH is ambiguous only where the original text spelled it literally.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace sptools

#endif
