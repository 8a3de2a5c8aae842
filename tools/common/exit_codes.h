// The exit statuses of splinkctl and sprelay-sim: one table for both tools,
// so that a script reads a number the same way whichever tool it ran. Each
// tool's --help lists the rows that apply to it, from this table.
#ifndef SPLINK_TOOLS_EXIT_CODES_H
#define SPLINK_TOOLS_EXIT_CODES_H

#include <string>

#include "common/text_wrap.h"

namespace sptools {

enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = 1,               // bad option or value, malformed input, command refused
  kExitLibraryError = 2,        // a library call returned an error code
  kExitHeartbeatFailed = 3,     // RegisterForReverseHB returned RC_HB_FAILED
  kExitInterrupted = 4,         // SIGINT/SIGTERM before the work was done
  kExitServiceUnavailable = 5,  // no relay service (or simulator) to talk to
  kExitStuck = 6,               // recover: something stuck remains
  kExitReplyStatus = 7,         // a reply arrived with a nonzero Status byte
  kExitWaitLimit = 8,           // not started: the wait would exceed --wait-limit
  kExitCannotStart = 9,         // the simulator could not start
  kExitOutputFailed = 10,       // writing the output failed (full disk, closed pipe)
  kExitHoldersUnknown = 11,     // recover: the lock's holders could not be found in time
  kExitProblemsFound = 12,      // status, nodes: a problem listed, the service is there
  kExitNoResources = 13,        // a thread could not start, memory ran out, ...
};

enum class Tool { kCtl, kSim };

struct ExitRow {
  ExitStatus status;
  bool ctl;  // splinkctl uses it
  bool sim;  // sprelay-sim uses it
  const char* meaning;
};

inline constexpr ExitRow kExitTable[] = {
    {kExitOk, true, true, "success"},
    {kExitUsage, true, true,
     "usage error: bad option or value, malformed input (hex, batch file, message header, "
     "response file), or a control command the simulator refused"},
    {kExitLibraryError, true, false, "a library call returned an error code"},
    {kExitHeartbeatFailed, true, false, "the heartbeat failed (RC_HB_FAILED)"},
    {kExitInterrupted, true, false, "interrupted by SIGINT/SIGTERM before the work was done"},
    {kExitServiceUnavailable, true, true,
     "the relay service is not available: no segment or one that cannot be read (status, "
     "nodes, and before any call of send, events, heartbeat), a call the library would refuse "
     "at once or a node without an SP (send, events, heartbeat: a ServicePid the library does "
     "not signal, a node not ready where the call does not wait for it; all unless asked to "
     "wait anyway), its ServicePid not alive (nodes), a "
     "relay service that went away or restarted under events or heartbeat, or the simulator's "
     "control channel cannot be reached (sprelay-sim ctl)"},
    {kExitStuck, true, false,
     "recover: something stuck remains that recover could not clear (a lock held longer than "
     "any library call holds it, a removal or release that failed)"},
    {kExitReplyStatus, true, false, "a reply's Status byte is nonzero (send)"},
    {kExitWaitLimit, true, false,
     "not started: the pre-check shows the call would wait longer than --wait-limit"},
    {kExitCannotStart, false, true,
     "the simulator could not start: control directory refused or busy, another relay service "
     "alive on the segment, a segment another user owns or created (without --takeover), segment "
     "unavailable, pid file not written"},
    {kExitOutputFailed, true, false,
     "writing the output failed (a full disk, a closed pipe): what was printed is incomplete"},
    {kExitHoldersUnknown, true, false,
     "recover: the lock file's holders could not be found in time; nothing was removed"},
    {kExitProblemsFound, true, false,
     "status, nodes: at least one problem is listed, the relay service is there (see the "
     "problems: a stale lock, a reset in progress, ...)"},
    {kExitNoResources, true, true,
     "the tool could not go on: a system resource ran out (a thread could not start: the "
     "user's process limit, ulimit -u; no memory) or another failure it did not expect; the "
     "reason is on standard error"},
};

// "Exit status ...:\n   0  success\n  ..." with the rows `tool` uses, each
// row wrapped to `width` columns under its meaning.
inline std::string exit_status_help(Tool tool, std::size_t width = 80) {
  std::string help = "Exit status (shared by splinkctl and sprelay-sim):";
  for (const ExitRow& row : kExitTable) {
    if (!(tool == Tool::kCtl ? row.ctl : row.sim)) continue;
    std::string code = std::to_string(static_cast<int>(row.status));
    help += "\n" + std::string(4 - code.size(), ' ') + code + "  " + row.meaning;
  }
  return wrap_lines(help, width);
}

// splinkctl: when several outcomes apply, the more specific one is reported:
// heartbeat failure, then a reply's Status, then library error, then the
// wait limit, then interruption.
inline ExitStatus worse(ExitStatus a, ExitStatus b) {
  auto rank = [](ExitStatus c) {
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

// The exit-status rows of splinkctl with how they combine, for its --help.
inline std::string ctl_exit_status_help(std::size_t width = 80) {
  return exit_status_help(Tool::kCtl, width) + "\n" +
         wrap_lines(
             "  0 also for events and heartbeat ended by Ctrl-C/SIGTERM, --count, --timeout or "
             "--duration. When several apply: 3 over 7 over 2 over 8 over 4.",
             width);
}

}  // namespace sptools

#endif
