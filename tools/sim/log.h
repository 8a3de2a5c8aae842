// Diagnostics of the simulator, on standard error. Level 1 (-v) logs every
// request, reply and heartbeat; level 2 (-vv) also control commands, events
// and timers.
#pragma once

#include <cstdio>

namespace sprelay {

inline int g_verbosity = 0;

template <typename... Args>
void log_at(int level, const char* format, Args... args) {
  if (g_verbosity < level) return;
  std::fprintf(stderr, "sprelay-sim: ");
  if constexpr (sizeof...(Args) == 0) {
    std::fputs(format, stderr);
  } else {
    std::fprintf(stderr, format, args...);
  }
  std::fputc('\n', stderr);
}

}  // namespace sprelay
