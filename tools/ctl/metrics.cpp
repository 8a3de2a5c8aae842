#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "common/exit_codes.h"
#include "output.h"

namespace splinkctl {

namespace prom = sptools::prom;

namespace {

// Problems that say the segment is missing or unreadable: the metrics say
// that with splink_segment_present.
bool about_the_segment(const Problem& p) {
  return p.id == "no_segment" || p.id == "segment_unusable";
}

std::vector<prom::StatusMetrics::ProblemCount> problem_counts(const std::vector<Problem>& all) {
  std::vector<prom::StatusMetrics::ProblemCount> counts;
  for (const Problem& p : all) {
    if (about_the_segment(p)) continue;
    auto same = [&](const auto& c) { return c.id == p.id; };
    auto found = std::find_if(counts.begin(), counts.end(), same);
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
    auto listed = std::find_if(r.nodes.begin(), r.nodes.end(),
                               [n](const NodeView& v) { return v.node == n; });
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
    if (h.pid > 0 && !h.pid_alive) {
      ++m.handles_dead_owner;
    } else {
      ++m.handles_taken;
    }
  }
  m.handles_free = r.free_handles;
}

}  // namespace

prom::StatusMetrics status_metrics(const StatusLook& look, double look_seconds) {
  prom::StatusMetrics m;
  m.segment_present = look.segment_read;
  m.service_available =
      look.segment_read && status_exit_code(look.problems) != sptools::kExitServiceUnavailable;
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

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::string label(const std::string& key) const {
    for (const auto& [k, v] : labels)
      if (k == key) return v;
    return {};
  }
};

// `name{a="x",b="y"} value`, as our writer prints it (label values of
// ours hold no quote or backslash); nullopt for anything else.
std::optional<Sample> parse_sample(std::string_view line) {
  Sample s;
  std::size_t brace = line.find('{');
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::size_t end_of_name = std::min(brace, space);
  s.name = std::string(line.substr(0, end_of_name));
  std::string_view rest = line.substr(end_of_name);
  if (!rest.empty() && rest[0] == '{') {
    std::size_t close = rest.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    while (!inside.empty()) {
      std::size_t eq = inside.find("=\"");
      if (eq == std::string_view::npos) return std::nullopt;
      std::size_t quote = inside.find('"', eq + 2);
      if (quote == std::string_view::npos) return std::nullopt;
      s.labels.emplace_back(std::string(inside.substr(0, eq)),
                            std::string(inside.substr(eq + 2, quote - eq - 2)));
      inside = inside.substr(quote + 1);
      if (!inside.empty() && inside[0] == ',') inside = inside.substr(1);
    }
  }
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  std::string number(rest.substr(1));
  char* end = nullptr;
  errno = 0;
  s.value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0' || errno != 0) return std::nullopt;
  return s;
}

constexpr double kLargestExactCount = 9007199254740992.0;  // 2^53

bool usable(double value) {
  return std::isfinite(value) && value >= 0 && value <= kLargestExactCount;
}

void take_count(const Sample& s, std::uint64_t& into) {
  if (usable(s.value)) into = static_cast<std::uint64_t>(s.value);
}

void take_time(const Sample& s, double& into) {
  if (usable(s.value)) into = s.value;
}

template <typename Apply>
void for_each_sample(std::string_view text, int node, Apply apply) {
  const std::string our_node = std::to_string(node);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) newline = text.size();
    std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (line.empty() || line[0] == '#') continue;
    std::optional<Sample> s = parse_sample(line);
    if (s && s->label("node") == our_node) apply(*s);
  }
}

}  // namespace

void continue_counters(std::string_view text, prom::EventWatchCounters& c) {
  for_each_sample(text, c.node, [&c](const Sample& s) {
    if (s.name == "splink_events_total") {
      const std::string kind = s.label("kind");
      if (kind == "event") take_count(s, c.events);
      if (kind == "reset") take_count(s, c.resets);
      if (kind == "malformed") take_count(s, c.malformed);
      if (kind == "too_long") take_count(s, c.too_long);
    } else if (s.name == "splink_events_last_timestamp_seconds") {
      take_time(s, c.last_event_at);
    } else if (s.name == "splink_service_restarts_seen_total" && s.label("mode") == "events") {
      take_count(s, c.service_restarts_seen);
    }
  });
}

void continue_counters(std::string_view text, prom::HeartbeatCounters& c) {
  for_each_sample(text, c.node, [&c](const Sample& s) {
    if (s.name == "splink_heartbeat_beats_total") {
      const std::string result = s.label("result");
      if (result == "ok") take_count(s, c.beats_ok);
      if (result == "failed") take_count(s, c.beats_failed);
    } else if (s.name == "splink_heartbeat_last_success_timestamp_seconds") {
      take_time(s, c.last_success_at);
    } else if (s.name == "splink_service_restarts_seen_total" && s.label("mode") == "heartbeat") {
      take_count(s, c.service_restarts_seen);
    }
  });
}

std::string file_name_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

double epoch_seconds() {
  return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
}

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

WatchMetrics::WatchMetrics(Context& ctx, std::string path, Mode mode, int node)
    : ctx_(ctx), path_(std::move(path)), mode_(mode) {
  events_.node = node;
  beats_.node = node;
  const std::string earlier = read_earlier(path_);
  if (mode_ == Mode::kEvents) {
    continue_counters(earlier, events_);
  } else {
    continue_counters(earlier, beats_);
  }
}

void WatchMetrics::taken(TakenKind kind) {
  {
    std::lock_guard lock(mutex_);
    switch (kind) {
      case TakenKind::kEvent:
        ++events_.events;
        break;
      case TakenKind::kReset:
        ++events_.resets;
        break;
      case TakenKind::kMalformed:
        ++events_.malformed;
        break;
      case TakenKind::kTooLong:
        ++events_.too_long;
        break;
    }
    events_.last_event_at = epoch_seconds();
    changed_ = true;
  }
  ctx_.wakeup.notify();
}

void WatchMetrics::beat(bool ok) {
  {
    std::lock_guard lock(mutex_);
    if (ok) {
      ++beats_.beats_ok;
      beats_.last_success_at = epoch_seconds();
    } else {
      ++beats_.beats_failed;
    }
    changed_ = true;
  }
  ctx_.wakeup.notify();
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

std::string WatchMetrics::render_locked(double now) const {
  if (mode_ == Mode::kEvents) {
    return prom::render_event_metrics({events_}, {"events", file_name_of(path_), now});
  }
  return prom::render_heartbeat_metrics({beats_}, {"heartbeat", file_name_of(path_), now});
}

void WatchMetrics::write_now() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = render_locked(epoch_seconds());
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

}  // namespace splinkctl
