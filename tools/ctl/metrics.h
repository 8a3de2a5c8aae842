// splinkctl's metrics for Prometheus (common/prometheus_text.h renders
// them): the status snapshot as `metrics` prints or writes it, and the
// counters that `events --metrics` and `heartbeat --metrics` keep in their
// file while they run.
#ifndef SPLINKCTL_METRICS_H
#define SPLINKCTL_METRICS_H

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/prometheus_text.h"
#include "common/service_timeouts.h"
#include "context.h"
#include "status_report.h"

namespace splinkctl {

// What status's look found, as the metrics say it: the same problems, the
// same verdict on the relay service (status_exit_code), nothing detected
// anew. The segment's absence is splink_segment_present 0, not a problem kind.
sptools::prom::StatusMetrics status_metrics(const StatusLook& look, double look_seconds);

// What the event watch took from the ring, by the metrics' kinds.
enum class TakenKind { kEvent, kReset, kMalformed, kTooLong };

// The file of one long-running watch. Counters change on the workers'
// threads; only the main thread writes the file (write_if_due), so there is
// one writer at a time and none blocked in a library call. A failed write
// is said once on standard error, and once more when a write succeeds
// again; it never ends the watch.
class WatchMetrics {
 public:
  enum class Mode { kEvents, kHeartbeat };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRewriteEvery{sptools::service::kMetricsRewriteSeconds};

  // Counts from 0; the file is replaced at the first write.
  WatchMetrics(Context& ctx, std::string path, Mode mode, int node);

  void taken(TakenKind kind);
  void beat(bool ok);
  void restart_seen();

  // Whether a change waits to be written.
  bool changed() const;
  // Writes when something changed or kRewriteEvery passed since the last write.
  void write_if_due(Clock::time_point now);
  void write_now();
  // When write_if_due next has something to do without a change.
  Clock::time_point next_write() const;

 private:
  void count(std::uint64_t& counter, double* stamp);

  Context& ctx_;
  const std::string path_;
  const Mode mode_;
  mutable std::mutex mutex_;
  sptools::prom::EventWatchCounters events_;
  sptools::prom::HeartbeatCounters beats_;
  bool changed_ = true;  // the first write comes at once
  Clock::time_point last_write_{};
  bool failing_ = false;  // the last write failed (and was said)
};

}  // namespace splinkctl

#endif
