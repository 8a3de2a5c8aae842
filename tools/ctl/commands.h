// The subcommands. Each returns the process exit code (exit_codes.h).
#ifndef SPLINKCTL_COMMANDS_H
#define SPLINKCTL_COMMANDS_H

#include <string>
#include <vector>

#include "context.h"
#include "exit_codes.h"

namespace splinkctl {

inline constexpr int kDefaultBufferKB = 32;

int run_nodes(Context& ctx);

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
int run_send(Context& ctx, const SendOptions& options);

struct EventsOptions {
  int node = 0;
  int buffer_kb = kDefaultBufferKB;
  std::vector<std::string> filters;  // hex, one filter each
  int count = 0;                     // 0: no limit
  double timeout_s = 0;              // 0: no limit
  bool syslog = false;               // each event to the system log too
};
int run_events(Context& ctx, const EventsOptions& options);

struct HeartbeatOptions {
  int node = 0;
  double duration_s = 0;  // 0: until interrupted
};
int run_heartbeat(Context& ctx, const HeartbeatOptions& options);

}  // namespace splinkctl

#endif
