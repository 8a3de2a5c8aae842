// The snapshots and counters whose renderings the unit tests check and
// promtool parses: a healthy system, each kind of trouble, and the edge
// values (no segment, no nodes, counters near 2^53, odd file names).
#ifndef SPLINK_TOOLS_PROMETHEUS_SAMPLES_H
#define SPLINK_TOOLS_PROMETHEUS_SAMPLES_H

#include <string>
#include <vector>

#include "prometheus_text.h"

namespace sptools::prom::samples {

struct Rendering {
  std::string name;
  std::string text;
};

inline constexpr double kWrittenAt = 1798228800.25;  // 2026-12-25T20:00:00.25Z

inline FileStamp stamp(const std::string& mode, const std::string& file) {
  return {mode, file, kWrittenAt};
}

inline StatusMetrics healthy_status() {
  StatusMetrics s;
  s.segment_present = true;
  s.service_available = true;
  s.service_pid = 4242;
  s.sp_count = 2;
  s.nodes = {{0, 1}, {1, 1}};
  s.handles_taken = 3;
  s.handles_free = 252;
  s.scrape_duration_seconds = 0.0125;
  s.version = "1.1.0";
  return s;
}

inline StatusMetrics troubled_status() {
  StatusMetrics s = healthy_status();
  s.nodes = {{0, 1}, {1, 7}};
  s.reset_in_progress = true;
  s.handles_taken = 1;
  s.handles_dead_owner = 2;
  s.lock_present = true;
  s.lock_age_seconds = 73.5;
  s.lock_stale = true;
  s.problems = {{"reset_in_progress", 1}, {"dead_handles", 1}, {"stale_lock", 1}};
  return s;
}

inline StatusMetrics no_segment_status() {
  StatusMetrics s;
  s.lock_present = true;
  s.lock_age_seconds = 3;
  s.problems = {{"lock_directory_not_writable", 1}};
  return s;
}

// A segment a client created and no relay service filled, with a problem
// id newer than the table of kinds.
inline StatusMetrics unfilled_status() {
  StatusMetrics s;
  s.segment_present = true;
  s.problems = {{"segment_not_filled", 1}, {"some_new_problem", 1}};
  return s;
}

inline std::vector<Rendering> all_renderings() {
  std::vector<EventWatchCounters> events = {{0, 12, 1, 2, 3, 1798228790.5, 1},
                                            {3, 0, 0, 0, 0, 0, 0}};
  std::vector<HeartbeatCounters> beats = {{2, 9007199254740992ULL, 4, 1798228799, 2}};
  return {
      {"status_healthy",
       render_status_metrics(healthy_status(), stamp("status", "splink-status.prom"))},
      {"status_troubled",
       render_status_metrics(troubled_status(), stamp("status", "splink-status.prom"))},
      {"status_no_segment",
       render_status_metrics(no_segment_status(), stamp("status", "splink-status.prom"))},
      {"status_unfilled",
       render_status_metrics(unfilled_status(), stamp("status", "we\"ird\\na\nme\xff.prom"))},
      {"events_two_nodes", render_event_metrics(events, stamp("events", "splink-eventlog-0.prom"))},
      {"events_no_node", render_event_metrics({}, stamp("events", "splink-eventlog-9.prom"))},
      {"heartbeat_one_node",
       render_heartbeat_metrics(beats, stamp("heartbeat", "splink-heartbeat-2.prom"))},
  };
}

}  // namespace sptools::prom::samples

#endif
