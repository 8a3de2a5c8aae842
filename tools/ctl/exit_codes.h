// Exit codes of splinkctl; `splinkctl --help` lists them too.
#ifndef SPLINKCTL_EXIT_CODES_H
#define SPLINKCTL_EXIT_CODES_H

#include <string>

#include "common/exit_codes.h"

namespace splinkctl {

// The numbers come from the table both tools share (common/exit_codes.h).
enum ExitCode : int {
  kExitOk = sptools::kExitOk,
  kExitUsage = sptools::kExitUsage,
  kExitLibraryError = sptools::kExitLibraryError,
  kExitHeartbeatFailed = sptools::kExitHeartbeatFailed,
  kExitInterrupted = sptools::kExitInterrupted,
  kExitNoSegment = sptools::kExitServiceUnavailable,  // status: no segment, or unreadable
  kExitServiceUnavailable = sptools::kExitServiceUnavailable,
  kExitStuck = sptools::kExitStuck,
  kExitReplyStatus = sptools::kExitReplyStatus,
  kExitWaitLimit = sptools::kExitWaitLimit,
};

// When several outcomes apply, the more specific one is reported:
// heartbeat failure, then a reply's Status, then library error, then the
// wait limit, then interruption.
inline ExitCode worse(ExitCode a, ExitCode b) {
  auto rank = [](ExitCode c) {
    switch (c) {
      case kExitHeartbeatFailed:
        return 6;
      case kExitReplyStatus:
        return 5;
      case kExitLibraryError:
        return 4;
      case kExitWaitLimit:
        return 3;
      case kExitInterrupted:
        return 2;
      case kExitUsage:
        return 1;
      default:
        return 0;
    }
  };
  return rank(a) >= rank(b) ? a : b;
}

// The exit-status rows of splinkctl, for --help.
inline std::string exit_code_help() {
  return sptools::exit_status_help(sptools::Tool::kCtl) +
         "\n  0 also for events and heartbeat ended by Ctrl-C/SIGTERM, --count, --timeout\n"
         "  or --duration. When several apply: 3 over 7 over 2 over 8 over 4.";
}

}  // namespace splinkctl

#endif
