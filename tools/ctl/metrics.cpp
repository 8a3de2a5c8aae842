#include "metrics.h"

#include <algorithm>
#include <cstring>
#include <ranges>
#include <utility>
#include <vector>

#include "commands.h"
#include "common/exit_codes.h"
#include "output.h"

namespace splinkctl {

namespace prom = sptools::prom;

namespace {

std::vector<prom::StatusMetrics::ProblemCount> problem_counts(const std::vector<Problem>& all) {
  std::vector<prom::StatusMetrics::ProblemCount> counts;
  for (const Problem& p : all) {
    // A missing or unreadable segment is said by splink_segment_present.
    if (p.id == "no_segment" || p.id == "segment_unusable") continue;
    auto found = std::ranges::find(counts, p.id, &prom::StatusMetrics::ProblemCount::id);
    if (found == counts.end()) {
      counts.push_back({p.id, 1});
    } else {
      ++found->count;
    }
  }
  return counts;
}

// Every node below SpCount (State 0 there is an SP gone missing) and every
// other node whose State is not 0.
std::vector<prom::StatusMetrics::Node> node_series(const StatusReport& r) {
  std::vector<prom::StatusMetrics::Node> nodes;
  const int below = std::clamp<std::int32_t>(r.sp_count, 0, SPLINK_NODE_COUNT);
  for (int n = 0; n < SPLINK_NODE_COUNT; ++n) {
    auto listed = std::ranges::find(r.nodes, n, &NodeView::node);
    if (listed != r.nodes.end()) {
      nodes.push_back({n, listed->state});
    } else if (n < below) {
      nodes.push_back({n, 0});
    }
  }
  return nodes;
}

void fill_from_report(prom::StatusMetrics& m, const StatusReport& r) {
  m.service_pid = r.service.pid;
  m.sp_count = r.sp_count;
  m.reset_in_progress = r.reset_in_progress;
  m.nodes = node_series(r);
  for (const HandleView& h : r.handles) {
    ++(h.pid > 0 && !h.pid_alive ? m.handles_dead_owner : m.handles_taken);
  }
  m.handles_free = r.free_handles;
}

}  // namespace

prom::StatusMetrics status_metrics(const StatusLook& look, double look_seconds) {
  prom::StatusMetrics m;
  m.segment_present = look.report.has_value();
  m.service_available =
      m.segment_present && status_exit_code(look.problems) != sptools::kExitServiceUnavailable;
  m.segment_filled = !(look.report && look.report->unfilled);
  if (look.report && m.segment_filled) fill_from_report(m, *look.report);
  m.lock_present = look.lock.present;
  if (look.lock.present) m.lock_age_seconds = look.lock.age_seconds;
  m.lock_stale = probe::lock_is_stale(look.lock) == true;
  m.problems = problem_counts(look.problems);
  m.scrape_duration_seconds = look_seconds;
  m.version = SPLINK_TOOLS_VERSION;
  return m;
}

namespace {

double epoch_seconds() {
  return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
}

// "splink-eventlog-0.prom" from "/var/lib/x/splink-eventlog-0.prom".
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// Every run counts from 0: the file is only written, never read back.
// Prometheus's rate() and increase() take a counter that starts again at 0
// as a reset, so nothing is lost, and no file content is taken as input.
WatchMetrics::WatchMetrics(Context& ctx, std::string path, Mode mode, int node)
    : ctx_(ctx), path_(std::move(path)), mode_(mode) {
  events_.node = beats_.node = node;
}

// One more of `counter`, stamped with the time when `stamp` is given, and
// the main thread woken to write it.
void WatchMetrics::count(std::uint64_t& counter, double* stamp) {
  {
    std::lock_guard lock(mutex_);
    ++counter;
    if (stamp != nullptr) *stamp = epoch_seconds();
    changed_ = true;
  }
  ctx_.wakeup.notify();
}

void WatchMetrics::taken(TakenKind kind) {
  std::uint64_t* counters[] = {&events_.events, &events_.resets, &events_.malformed,
                               &events_.too_long};
  count(*counters[static_cast<int>(kind)], &events_.last_event_at);
}

void WatchMetrics::beat(bool ok) {
  if (ok) {
    count(beats_.beats_ok, &beats_.last_success_at);
  } else {
    count(beats_.beats_failed, nullptr);
  }
}

void WatchMetrics::restart_seen() {
  std::lock_guard lock(mutex_);
  ++events_.service_restarts_seen;
  ++beats_.service_restarts_seen;
  changed_ = true;
}

bool WatchMetrics::changed() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

WatchMetrics::Clock::time_point WatchMetrics::next_write() const {
  std::lock_guard lock(mutex_);
  return last_write_ + kRewriteEvery;
}

void WatchMetrics::write_if_due(Clock::time_point now) {
  if (changed() || now >= next_write()) write_now();
}

void WatchMetrics::write_now() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    const double now = epoch_seconds();
    text = mode_ == Mode::kEvents
               ? prom::render_event_metrics({events_}, {"events", file_name_of(path_), now})
               : prom::render_heartbeat_metrics({beats_}, {"heartbeat", file_name_of(path_), now});
    changed_ = false;
    last_write_ = Clock::now();
  }
  prom::WriteResult written = prom::write_file_atomically(path_, text);
  // Only the main thread writes: failing_ needs no lock.
  if (!written.ok() && !failing_) {
    ctx_.out.warn("cannot write the metrics file " + path_ + ": " + written.step + ": " +
                  std::strerror(written.error) +
                  "; the watch goes on and tries again at least every " +
                  std::to_string(kRewriteEvery.count()) + " s");
  } else if (written.ok() && failing_) {
    ctx_.out.warn("the metrics file " + path_ + " is written again");
  }
  failing_ = !written.ok();
}

// `metrics`: status's read-only look (it never locks and never creates the
// segment) in the Prometheus text format, on standard output or replaced
// atomically in --output FILE for node exporter's textfile collector. The
// problems the look finds are in the metrics, not in the exit status: the
// run did its work when the metrics were written.
int run_metrics(Context& ctx, const MetricsOptions& options) {
  if (ctx.out.json()) {
    ctx.out.error("metrics prints the Prometheus text format; --json does not apply",
                  {{"error", "usage"}});
    return sptools::kExitUsage;
  }
  const auto started = SteadyClock::now();
  StatusLook look = take_status_look();
  const double took = std::chrono::duration<double>(SteadyClock::now() - started).count();
  const std::string file = options.output.empty() ? "-" : file_name_of(options.output);
  std::string text =
      prom::render_status_metrics(status_metrics(look, took), {"status", file, epoch_seconds()});
  if (options.output.empty()) {
    text.pop_back();  // result() ends the line
    ctx.out.result(text, Json::object());
    return sptools::kExitOk;
  }
  prom::WriteResult written = prom::write_file_atomically(options.output, text);
  if (written.ok()) return sptools::kExitOk;
  ctx.out.error("writing the metrics to " + options.output + " failed: " + written.step + ": " +
                    std::strerror(written.error) + " (errno " + std::to_string(written.error) +
                    "); the file is left as it was",
                {{"error", "output_failed"}, {"call", written.step}, {"errno", written.error}});
  return sptools::kExitOutputFailed;
}

}  // namespace splinkctl
