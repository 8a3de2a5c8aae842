// Prints the units' timeouts, derived from the library's budgets, as
// NAME=SECONDS lines: the build fills the units' @NAME@ placeholders from
// them, and the tests compare the generated units against them.
#include <cstdio>

#include "common/service_timeouts.h"

namespace {

namespace service = sptools::service;

struct UnitValue {
  const char* placeholder;
  int seconds;
};

constexpr UnitValue kUnitValues[] = {
    {"SPLINK_HEARTBEAT_WATCHDOG_SEC", service::kHeartbeatWatchdogSeconds},
    {"SPLINK_HEARTBEAT_START_SEC", service::kHeartbeatStartSeconds},
    {"SPLINK_HEARTBEAT_STOP_SEC", service::kHeartbeatStopSeconds},
    {"SPLINK_EVENTLOG_STOP_SEC", service::kEventlogStopSeconds},
    {"SPLINK_RECOVER_START_SEC", service::kRecoverSeconds},
    {"SPLINK_METRICS_START_SEC", service::kMetricsSeconds},
    {"SPLINK_RECOVER_PERIOD_SEC", service::kRecoverPeriodSeconds},
    {"SPLINK_RECOVER_MIN_AGE_SEC", service::kRecoverMinAgeSeconds},
};

}  // namespace

int main() {
  for (const UnitValue& value : kUnitValues)
    if (std::printf("%s=%d\n", value.placeholder, value.seconds) < 0) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
