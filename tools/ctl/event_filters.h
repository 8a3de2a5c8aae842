// The --filter values of `events`: command bytes the library compares.
#ifndef SPLINKCTL_EVENT_FILTERS_H
#define SPLINKCTL_EVENT_FILTERS_H

#include <string>
#include <vector>

namespace splinkctl {

// The --filter values: command bytes the library compares, as zero-ended
// strings, with an event's. A 00 byte would end one early and an empty one
// match far more than meant: both are refused.
struct Filters {
  std::vector<std::string> bytes;
  std::string error;  // empty when every filter parsed
};
Filters parse_filters(const std::vector<std::string>& hex);

}  // namespace splinkctl

#endif
