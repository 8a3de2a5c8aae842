// Event filters: the library compares each filter, as a zero-terminated byte
// string, with an event's command bytes.
#ifndef SPLINKCTL_FILTER_H
#define SPLINKCTL_FILTER_H

#include <string>
#include <string_view>

namespace splinkctl {

struct FilterParse {
  std::string bytes;  // the filter's command bytes, without the terminating zero
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Parses one --filter value in hex notation. A zero byte would end the
// string early, and an empty filter would match far more than intended, so
// both are refused.
FilterParse parse_filter(std::string_view hex);

}  // namespace splinkctl

#endif
