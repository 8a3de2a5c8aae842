// Wrapping of the tools' help texts to a width. Each line is wrapped on its
// own at spaces; a continuation goes on under the start of the line's text:
// under the description for "  --node N   SP node ..." and "  12  meaning"
// (the text after the first gap of two or more spaces), under the
// indentation for any other line.
#ifndef SPLINK_TOOLS_TEXT_WRAP_H
#define SPLINK_TOOLS_TEXT_WRAP_H

#include <cstddef>
#include <string>
#include <string_view>

namespace sptools {

// Where a line's continuations start: after its first gap of two or more
// spaces when that leaves room for text, else at its indentation.
inline std::size_t hanging_indent(std::string_view line, std::size_t width) {
  std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos) return 0;
  std::size_t gap = line.find("  ", indent);
  if (gap != std::string_view::npos) {
    std::size_t text = line.find_first_not_of(' ', gap);
    if (text != std::string_view::npos && text <= width / 2) return text;
  }
  return indent <= width / 2 ? indent : 0;
}

// One line (no '\n') wrapped to `width` columns. A word longer than the room
// left stays whole on a line of its own.
inline std::string wrap_line(std::string_view line, std::size_t width) {
  std::string rest(line.substr(0, line.find_last_not_of(' ') + 1));
  if (rest.size() <= width) return rest;
  const std::size_t hang = hanging_indent(rest, width);
  std::string wrapped;
  while (rest.size() > width) {
    // The last space within the width past the line's indentation; failing
    // that, the first space after it (an overlong word).
    std::size_t lead = wrapped.empty() ? rest.find_first_not_of(' ') : hang;
    std::size_t cut = rest.rfind(' ', width);
    if (cut == std::string::npos || cut <= lead) cut = rest.find(' ', width);
    if (cut == std::string::npos) break;
    wrapped.append(rest, 0, rest.find_last_not_of(' ', cut) + 1).append("\n");
    rest = std::string(hang, ' ') + rest.substr(rest.find_first_not_of(' ', cut));
  }
  return wrapped + rest;
}

// Every line of `text` wrapped to `width` columns.
inline std::string wrap_lines(std::string_view text, std::size_t width) {
  std::string wrapped;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    wrapped += wrap_line(text.substr(start, end - start), width);
    if (end < text.size()) wrapped += '\n';
    start = end + 1;
  }
  return wrapped;
}

}  // namespace sptools

#endif
