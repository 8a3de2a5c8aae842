// Exit codes of splinkctl; `splinkctl --help` lists them too.
#ifndef SPLINKCTL_EXIT_CODES_H
#define SPLINKCTL_EXIT_CODES_H

namespace splinkctl {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,            // bad option, bad hex, unreadable or malformed batch
  kExitLibraryError = 2,     // a library call returned an error code
  kExitHeartbeatFailed = 3,  // RegisterForReverseHB returned RC_HB_FAILED
  kExitInterrupted = 4,      // SIGINT/SIGTERM before the work was done
  kExitNoSegment = 5,        // status: no relay-service segment, or it cannot be read
  kExitStuck = 6,            // recover: a removal or release was refused or failed
};

// When several outcomes apply, the more specific one is reported:
// heartbeat failure, then library error, then interruption.
inline ExitCode worse(ExitCode a, ExitCode b) {
  auto rank = [](ExitCode c) {
    switch (c) {
      case kExitHeartbeatFailed:
        return 4;
      case kExitLibraryError:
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

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0  success; events and heartbeat also when ended by Ctrl-C/SIGTERM,\n"
    "     --count, --timeout or --duration\n"
    "  1  usage error: bad option, bad hex, unreadable or malformed batch file\n"
    "  2  a library call returned an error code (open, exchange, event wait,\n"
    "     deregistration, close)\n"
    "  3  the heartbeat failed (RC_HB_FAILED)\n"
    "  4  interrupted by SIGINT/SIGTERM before the work was done (during the\n"
    "     open, or send before its last message)\n"
    "  5  status: no relay-service segment, or it cannot be read\n"
    "  6  recover: something stuck remains (a lock with a live or unknown\n"
    "     holder, a removal or release that failed)\n"
    "  When several apply: 3 over 2 over 4.";

}  // namespace splinkctl

#endif
