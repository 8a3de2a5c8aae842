// Prints the services' timeouts as the units state them, derived from the
// library's budgets (tools/common/service_timeouts.h), and recover's
// default minimum lock age, one NAME=SECONDS per line: the field-day
// driver measures against these rather than a copy of the numbers.
#include <cstdio>

#include "probe.h"
#include "service_timeouts.h"

int main() {
  namespace service = sptools::service;
  std::printf("heartbeat.WatchdogSec=%d\n", service::kHeartbeatWatchdogSeconds);
  std::printf("heartbeat.TimeoutStartSec=%d\n", service::kHeartbeatStartSeconds);
  std::printf("heartbeat.TimeoutStopSec=%d\n", service::kHeartbeatStopSeconds);
  std::printf("eventlog.TimeoutStopSec=%d\n", service::kEventlogStopSeconds);
  std::printf("recover.TimeoutStartSec=%d\n", service::kRecoverSeconds);
  std::printf("heartbeat.WatchdogTickSec=%d\n", service::kWatchdogTickSeconds);
  std::printf("recover.MinAgeSec=%g\n", probe::kStaleAfterSeconds);
  return 0;
}
