#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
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
  m.lock_age_seconds = look.lock.present ? look.lock.age_seconds : 0;
  m.lock_stale = probe::lock_is_stale(look.lock) == true;
  m.problems = problem_counts(look.problems);
  m.scrape_duration_seconds = look_seconds;
  return m;
}

namespace {

// One sample line as our writer prints it: `name{a="x",b="y"} value`
// (label values of ours hold no quote, comma or backslash).
struct Sample {
  std::string name;
  std::string labels;  // a="x",b="y"
  double value = 0;
  bool has(std::string_view key, std::string_view value) const {
    const std::string label = "," + std::string(key) + "=\"" + std::string(value) + "\",";
    return ("," + labels + ",").find(label) != std::string::npos;
  }
  bool is(std::string_view family, std::string_view key, std::string_view value) const {
    return name == family && has(key, value);
  }
};

// Labels as our writer prints them: `key="value"` pieces joined by commas,
// each key once. Anything else is not a file of ours: the line is skipped.
bool labels_are_ours(std::string_view labels) {
  std::vector<std::string_view> keys;
  for (auto part : std::views::split(labels, ',')) {
    std::string_view piece(part.begin(), part.end());
    const std::size_t eq = piece.find("=\"");
    if (eq == 0 || eq == std::string_view::npos || piece.size() < eq + 3 || piece.back() != '"' ||
        piece.substr(eq + 2, piece.size() - eq - 3).find('"') != std::string_view::npos) {
      return false;
    }
    std::string_view key = piece.substr(0, eq);
    if (std::ranges::find(keys, key) != keys.end()) return false;
    keys.push_back(key);
  }
  return true;
}

// nullopt for a line that is not a sample, and for one without labels (none
// of ours).
std::optional<Sample> parse_sample(std::string_view line) {
  const std::size_t open = line.find('{'), close = line.find("} ");
  if (line.starts_with('#') || open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return std::nullopt;
  }
  Sample s{std::string(line.substr(0, open)), std::string(line.substr(open + 1, close - open - 1))};
  if (!labels_are_ours(s.labels)) return std::nullopt;
  const std::string number(line.substr(close + 2));
  char* end = nullptr;
  errno = 0;
  s.value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0' || errno != 0) return std::nullopt;
  return s;
}

// A value outside 0..2^53 (or not finite) is no count of ours: left as it was.
template <typename T>
void take(const Sample& s, bool series, T& into) {
  constexpr double kLargestExactCount = 9007199254740992.0;  // 2^53
  if (series && std::isfinite(s.value) && s.value >= 0 && s.value <= kLargestExactCount) {
    into = static_cast<T>(s.value);
  }
}

template <typename Apply>
void for_each_sample(std::string_view text, int node, Apply apply) {
  for (auto part : std::views::split(text, '\n')) {
    std::optional<Sample> s = parse_sample(std::string_view(part.begin(), part.end()));
    if (s && s->has("node", std::to_string(node))) apply(*s);
  }
}

double epoch_seconds() {
  return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
}

// "splink-eventlog-0.prom" from "/var/lib/x/splink-eventlog-0.prom".
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The earlier run's file, when it is a regular file; at most 1 MiB of it
// (ours is a few hundred bytes). Opened without blocking, so that a FIFO
// at the path cannot hold the start up.
std::string read_earlier(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    constexpr std::size_t kMostBytes = 1 << 20;
    text.resize(kMostBytes);
    std::size_t got = 0;
    while (got < kMostBytes) {
      ssize_t n = ::read(fd, text.data() + got, kMostBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

}  // namespace

void continue_counters(std::string_view text, prom::EventWatchCounters& c) {
  for_each_sample(text, c.node, [&c](const Sample& s) {
    take(s, s.is("splink_events_total", "kind", "event"), c.events);
    take(s, s.is("splink_events_total", "kind", "reset"), c.resets);
    take(s, s.is("splink_events_total", "kind", "malformed"), c.malformed);
    take(s, s.is("splink_events_total", "kind", "too_long"), c.too_long);
    take(s, s.name == "splink_events_last_timestamp_seconds", c.last_event_at);
    take(s, s.is("splink_service_restarts_seen_total", "mode", "events"), c.service_restarts_seen);
  });
}

void continue_counters(std::string_view text, prom::HeartbeatCounters& c) {
  for_each_sample(text, c.node, [&c](const Sample& s) {
    take(s, s.is("splink_heartbeat_beats_total", "result", "ok"), c.beats_ok);
    take(s, s.is("splink_heartbeat_beats_total", "result", "failed"), c.beats_failed);
    take(s, s.name == "splink_heartbeat_last_success_timestamp_seconds", c.last_success_at);
    take(s, s.is("splink_service_restarts_seen_total", "mode", "heartbeat"),
         c.service_restarts_seen);
  });
}

WatchMetrics::WatchMetrics(Context& ctx, std::string path, Mode mode, int node)
    : ctx_(ctx), path_(std::move(path)), mode_(mode) {
  events_.node = beats_.node = node;
  const std::string earlier = read_earlier(path_);
  if (mode_ == Mode::kEvents) {
    continue_counters(earlier, events_);
  } else {
    continue_counters(earlier, beats_);
  }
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
