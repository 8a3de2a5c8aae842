// The subcommands' options and handlers; splinkctl.cpp names them,
// registers their options and calls their handlers, from one table. Each
// handler returns the process exit status (common/exit_codes.h).
#ifndef SPLINKCTL_COMMANDS_H
#define SPLINKCTL_COMMANDS_H

#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/service_timeouts.h"
#include "context.h"
#include "probe.h"

namespace splinkctl {

inline constexpr int kDefaultBufferKB = 32;

struct SendOptions {
  int node = 0;
  int buffer_kb = kDefaultBufferKB;
  std::vector<std::string> hex;  // one message, from the command line
  std::string batch;             // or a batch file, "-" for standard input
  bool keep_going = false;       // go on after a failed exchange
  bool as_is = false;            // send a header whose lengths disagree with the bytes
  // Or a message built from its parts, the header filled in (type given).
  std::string type;
  std::string command;
  std::string data;
};

struct EventsOptions {
  int node = 0;
  int buffer_kb = kDefaultBufferKB;
  std::vector<std::string> filters;  // hex, one filter each
  int count = 0;                     // 0: no limit
  double timeout_s = 0;              // 0: no limit
  bool syslog = false;               // each event to the system log too
  std::string metrics;               // --metrics FILE; empty: none
};

struct HeartbeatOptions {
  int node = 0;
  double duration_s = 0;     // 0: until interrupted
  std::string metrics;       // --metrics FILE; empty: none
  double alive_every_s = 0;  // 0: an alive line for every confirmed beat
};

struct MetricsOptions {
  std::string output;  // --output FILE; empty: standard output
};

struct RecoverOptions {
  bool stale_lock = false;  // neither flag given: both
  bool dead_handles = false;
  bool dry_run = false;  // say what would be done, change nothing
  double min_age_s = probe::kStaleAfterSeconds;
};

// Every subcommand's options, filled in by the parser.
struct CommandOptions {
  SendOptions send;
  EventsOptions events;
  HeartbeatOptions heartbeat;
  RecoverOptions recover;
  MetricsOptions metrics;
};

// status answers an operator at a prompt: its looks at /proc get less time
// than recover's, which runs unattended.
inline constexpr double kStatusLookSeconds = sptools::service::kRecoverWalkSeconds / 2.0;

int run_nodes(Context& ctx);
int run_send(Context& ctx, const SendOptions& options);
int run_events(Context& ctx, const EventsOptions& options);
int run_heartbeat(Context& ctx, const HeartbeatOptions& options);
int run_status(Context& ctx);
int run_metrics(Context& ctx, const MetricsOptions& options);

struct StatusLook;
// status's one read-only look, for status and metrics.
StatusLook take_status_look();
int run_recover(Context& ctx, const RecoverOptions& options);

}  // namespace splinkctl

#endif
