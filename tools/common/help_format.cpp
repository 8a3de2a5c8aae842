/*
 * Decides how wide help text may be and lays it out in two columns of that width. The help_width
 * without arguments reads the environment and the terminal, and passes both to the overload that
 * chooses between them. While CLI11 assembles a help text, the overrides for options and
 * subcommands both send their parts through two_columns; make_help then wraps the assembled text
 * as a whole.
 */
#include "help_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "text_wrap.h"

namespace sptools {
namespace {

std::optional<std::size_t> whole_number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::size_t value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [stop, error] = std::from_chars(text, end, value);
  // "80x" stops before the end, a number too large for size_t sets the error, and 0 counts as no
  // number, so each falls back to the terminal's width.
  if (error != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

std::optional<std::size_t> stdout_terminal_columns() {
  winsize size{};
  // A terminal may report 0 columns; taken as a width, that would be clamped to 40 instead of
  // giving the default 80.
  if (isatty(STDOUT_FILENO) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 ||
      size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

}  // namespace

std::size_t help_width(const char* columns, std::optional<std::size_t> terminal_columns) {
  std::size_t width = whole_number(columns).value_or(terminal_columns.value_or(kDefaultHelpWidth));
  return std::clamp(width, kMinHelpWidth, kMaxHelpWidth);
}

std::size_t help_width() { return help_width(std::getenv("COLUMNS"), stdout_terminal_columns()); }

// The name column takes up to 30 columns, as CLI11's does, and less on a
// narrow terminal, so that descriptions keep some room.
HelpFormatter::HelpFormatter(std::size_t width) : width_(width) {
  // Width 60 gives a name column of 24; width 80 would give 32 and is held to 30.
  column_width(std::min<std::size_t>(30, width * 2 / 5));
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  return wrap_lines(CLI::Formatter::make_help(app, std::move(name), mode), width_);
}

std::string HelpFormatter::two_columns(const std::string& name,
                                       const std::string& description) const {
  std::string line = "  " + name;
  if (description.empty()) return line + "\n";
  // A name that leaves no gap puts its description on the next line.
  if (line.size() + 2 > get_column_width()) line += "\n";
  // Without a newline, rfind returns npos and adding 1 wraps to 0, so this is the whole line's
  // length; after the break above it is 0.
  std::size_t column_start = line.size() - (line.rfind('\n') + 1);
  line += std::string(get_column_width() - std::min(get_column_width(), column_start), ' ');
  // A description of several lines keeps them in its column.
  for (char c : description) {
    line += c;
    if (c == '\n') line += std::string(get_column_width(), ' ');
  }
  return line + "\n";
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  return two_columns(make_option_name(opt, is_positional) + make_option_opts(opt),
                     make_option_desc(opt));
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  return two_columns(sub->get_display_name(true), sub->get_description());
}

}  // namespace sptools
