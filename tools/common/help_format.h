// The help texts of splinkctl and sprelay-sim, fitted to where they are read:
// CLI11 lays each text out, and every line is then wrapped to the width of
// the terminal (at most kMaxHelpWidth, for lines that stay readable), or to
// kDefaultHelpWidth when the output is no terminal.
#ifndef SPLINK_TOOLS_HELP_FORMAT_H
#define SPLINK_TOOLS_HELP_FORMAT_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace sptools {

inline constexpr std::size_t kDefaultHelpWidth = 80;
inline constexpr std::size_t kMinHelpWidth = 40;
inline constexpr std::size_t kMaxHelpWidth = 100;

// The width from $COLUMNS (`columns`, null when unset) when it is a whole
// number, else from the terminal's columns (nullopt when the output is no
// terminal), else kDefaultHelpWidth; kept within kMinHelpWidth and
// kMaxHelpWidth.
std::size_t help_width(const char* columns, std::optional<std::size_t> terminal_columns);

// The width for help printed on standard output now.
std::size_t help_width();

// CLI11's layout with the description column narrowed to fit `width`, and
// every line wrapped to it.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::size_t width);
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_option(const CLI::Option* opt, bool is_positional) const override;
  std::string make_subcommand(const CLI::App* sub) const override;

 private:
  // "  NAME   DESCRIPTION" with at least two spaces between the columns,
  // which is what the wrapping continues the description under.
  std::string two_columns(const std::string& name, const std::string& description) const;

  std::size_t width_;
};

}  // namespace sptools

#endif
