/*
 * Turns plain metric structs into Prometheus exposition text and, separately, swaps a finished
 * file into place on disk. The three render functions each fill a local Exposition, largely
 * through helpers that append a family or two, and return its text. Order matters there: family()
 * sets the current name and sample() writes lines under it. The renderers do no file work and take
 * the written-at time from the caller. The file half goes through a temporary file, a sync and a
 * rename; it reports failure in a WriteResult, while naming mistakes in the render half throw.
 */
#include "prometheus_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "escape.h"

namespace sptools::prom {

// problem_family writes one series per entry, in this order. An id taken out of the table still
// shows while it is present, but loses its 0 series when it is absent. The extern declaration in
// the header gives this const array external linkage.
const char* const kStatusProblemKinds[] = {
    "segment_not_filled",
    "service_not_running",
    "service_not_attached",
    "service_not_verified",
    "service_is_caller",
    "no_sp",
    "reset_in_progress",
    "dead_handles",
    "no_free_handle",
    "lock_directory_missing",
    "lock_directory_not_writable",
    "lock_directory_unsafe",
    "lock_filesystem_full",
    "stale_lock",
    "lock_holders_unknown",
    "lock_held_long",
};
// Computed here because the header declares the array without a bound, so other files cannot take
// its size.
const std::size_t kStatusProblemKindCount = std::size(kStatusProblemKinds);

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale or on char being signed. A colon
// is refused.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The empty test must come first: it guards the read of name[0].
bool valid_name(std::string_view name) {
  return !name.empty() && name_start(name[0]) && std::all_of(name.begin(), name.end(), name_char);
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::invalid_argument(what);
}

// Builds the braces part of a sample line, such as {node="0",kind="event"}. No labels gives an
// empty string, not a pair of empty braces.
std::string label_text(const Labels& labels) {
  if (labels.empty()) return "";
  std::string text = "{";
  for (const Label& label : labels) {
    // rfind with position 0 can match only at the start, so this is a prefix test: __x is refused,
    // a__x is not. Prometheus keeps the double underscore prefix for its own labels.
    require(valid_name(label.name) && label.name.rfind("__", 0) != 0,
            "bad label name: " + label.name);
    // The text holds just the opening brace before the first label, so a size above 1 means a
    // comma is due.
    if (text.size() > 1) text += ',';
    text += label.name + "=\"" + escape_label_value(label.value) + '"';
  }
  return text + '}';
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string text;
  // The UTF-8 pass runs first, so a backslash it puts in is doubled below and reads back as one.
  for (char c : escape_invalid_utf8(value)) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

std::string escape_help(std::string_view help) {
  std::string text;
  // Unlike a label value, help text is not quoted, so a double quote passes through unchanged.
  for (char c : escape_invalid_utf8(help)) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// Non-finite values are handled first because to_chars would spell them nan and inf. Finite ones
// take the shorter of plain and exponent form: 15 gives 15, 1000000 gives 1e+06.
std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // The shortest form of a double needs at most 24 characters, so 32 is enough. to_chars adds no
  // terminating zero, hence the string built from the range.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "NaN";
}

void Exposition::family(std::string_view name, MetricType type, std::string_view help) {
  const std::string full(name);
  // Runs before anything is stored, so a refused name leaves the text and the current family as
  // they were.
  require(full.rfind("splink_", 0) == 0 && valid_name(full), "bad metric name: " + full);
  // For splink_events_total, 19 characters long, the compare starts at 13 and sees _total.
  const bool total = full.size() > 6 && full.compare(full.size() - 6, 6, "_total") == 0;
  // Comparing the two booleans catches both mistakes: a gauge ending in _total and a counter that
  // does not.
  require(total == (type == MetricType::kCounter),
          "counters, and only they, end in _total: " + full);
  // insert() both tests and records the name; second is false when it was there already.
  require(announced_.insert(full).second, "family announced twice: " + full);
  current_ = full;
  text_ += "# HELP " + full + ' ' + escape_help(help) + '\n';
  text_ += "# TYPE " + full + (type == MetricType::kCounter ? " counter\n" : " gauge\n");
}

void Exposition::sample(const Labels& labels, double value) {
  require(!current_.empty(), "sample outside a family");
  // The whole line is built before it is appended, so a label name that throws leaves no partial
  // line. With family splink_node_state, node 0 and value 1 it reads splink_node_state{node="0"}
  // 1.
  text_ += current_ + label_text(labels) + ' ' + format_value(value) + '\n';
}

namespace {

double flag(bool value) { return value ? 1 : 0; }
std::string node_text(int node) { return std::to_string(node); }

void stamp_family(Exposition& out, const FileStamp& stamp) {
  out.family("splink_metrics_written_timestamp_seconds", MetricType::kGauge,
             "When this metrics file was written (seconds since the epoch); rewritten at least "
             "every 15 s while its writer watches or beats.");
  out.sample({{"mode", stamp.mode}, {"file", stamp.file}}, stamp.written_at);
}

void service_families(Exposition& out, const StatusMetrics& s) {
  out.family("splink_up", MetricType::kGauge,
             "1 when the relay service can be talked to: segment filled, ServicePid alive and "
             "attached.");
  out.sample(flag(s.segment_present && s.service_available));
  out.family("splink_segment_present", MetricType::kGauge,
             "1 when the shared segment exists and could be read.");
  out.sample(flag(s.segment_present));
}

// Called only for a segment that is present and filled. A pid of 0 or less drops the whole family,
// header lines included.
void segment_families(Exposition& out, const StatusMetrics& s) {
  if (s.service_pid > 0) {
    out.family("splink_service_pid", MetricType::kGauge,
               "ServicePid: the relay service's process id; a new value is a new relay run.");
    out.sample(s.service_pid);
  }
  out.family("splink_sp_nodes", MetricType::kGauge,
             "SpCount: the SP nodes the relay service has found.");
  out.sample(s.sp_count);
  out.family("splink_node_state", MetricType::kGauge,
             "A node's State word: 1 ready, 0 no SP, other values present but not ready.");
  // With no nodes the family keeps its HELP and TYPE lines and has no samples.
  for (const StatusMetrics::Node& n : s.nodes) out.sample({{"node", node_text(n.node)}}, n.state);
  out.family("splink_reset_in_progress", MetricType::kGauge,
             "1 while ResetInProgress is set: every call waits for it to clear.");
  out.sample(flag(s.reset_in_progress));
  out.family("splink_handles", MetricType::kGauge,
             "Handle slots: taken (owner alive), dead_owner (owner gone), free.");
  out.sample({{"state", "taken"}}, s.handles_taken);
  out.sample({{"state", "dead_owner"}}, s.handles_dead_owner);
  out.sample({{"state", "free"}}, s.handles_free);
}

void lock_families(Exposition& out, const StatusMetrics& s) {
  out.family("splink_lock_present", MetricType::kGauge, "1 while the lock file exists.");
  out.sample(flag(s.lock_present));
  // An absent lock has no age: no series then, rather than a 0 that reads
  // as a lock just taken.
  if (s.lock_present) {
    out.family("splink_lock_age_seconds", MetricType::kGauge,
               "Age of the lock file; not written while there is none.");
    out.sample(s.lock_age_seconds);
  }
  out.family("splink_lock_stale", MetricType::kGauge,
             "1 when the lock file is known to be left behind: old and held open by no process.");
  out.sample(flag(s.lock_stale));
}

// Sums over entries because an id may be listed more than once: stale_lock with counts 1 and 2
// gives 3. An id that is not listed gives 0.
int count_of(const StatusMetrics& s, std::string_view id) {
  int count = 0;
  for (const StatusMetrics::ProblemCount& p : s.problems) count += p.id == id ? p.count : 0;
  return count;
}

bool known_kind(std::string_view id) {
  // id is a string_view, so this compares the characters, not the pointers.
  return std::any_of(kStatusProblemKinds, kStatusProblemKinds + kStatusProblemKindCount,
                     [id](const char* kind) { return id == kind; });
}

void problem_family(Exposition& out, const StatusMetrics& s) {
  out.family("splink_problems", MetricType::kGauge,
             "Problems splinkctl status lists, by kind; 0 for a kind not present.");
  for (const char* kind : kStatusProblemKinds) out.sample({{"problem", kind}}, count_of(s, kind));
  // A kind this table does not know yet still shows, once.
  std::set<std::string, std::less<>> extra;
  for (const StatusMetrics::ProblemCount& p : s.problems) {
    // insert() lets an unknown id through the first time only, and count_of has by then added up
    // its repeats, so the same series is not written twice.
    if (!known_kind(p.id) && extra.insert(p.id).second) {
      out.sample({{"problem", p.id}}, count_of(s, p.id));
    }
  }
}

// Works for any counters type with node and service_restarts_seen; the event and heartbeat
// renderers share it.
template <typename Counters>
void restarts_family(Exposition& out, const std::string& mode, const std::vector<Counters>& nodes) {
  out.family("splink_service_restarts_seen_total", MetricType::kCounter,
             "Times this watch has seen its relay service lost (gone or restarted).");
  for (const Counters& n : nodes) {
    out.sample({{"mode", mode}, {"node", node_text(n.node)}},
               static_cast<double>(n.service_restarts_seen));
  }
}

}  // namespace

std::string render_status_metrics(const StatusMetrics& status, const FileStamp& stamp) {
  Exposition out;
  // In the status file only: a series two files of the collector's
  // directory held would be refused.
  out.family("splink_build_info", MetricType::kGauge,
             "Always 1; its version label is the version of the splinkctl that wrote the file.");
  out.sample({{"version", status.version}}, 1);
  service_families(out, status);
  // Both flags are needed: segment_filled defaults to true, so on its own it would let a missing
  // segment through.
  if (status.segment_present && status.segment_filled) segment_families(out, status);
  lock_families(out, status);
  problem_family(out, status);
  out.family("splink_metrics_scrape_duration_seconds", MetricType::kGauge,
             "How long the look at the segment, the processes and the lock file took.");
  out.sample(status.scrape_duration_seconds);
  stamp_family(out, stamp);
  return out.text();
}

// Walks the nodes once per family, since the samples of a family must stay together under its
// header. Two nodes give eight event samples, then two timestamps. A node should appear once in
// the list, or its series would repeat.
std::string render_event_metrics(const std::vector<EventWatchCounters>& nodes,
                                 const FileStamp& stamp) {
  Exposition out;
  out.family("splink_events_total", MetricType::kCounter,
             "What the event watch took from a node's ring: event, reset, malformed, too_long.");
  for (const EventWatchCounters& n : nodes) {
    const std::string node = node_text(n.node);
    // Counters become doubles, which hold whole numbers exactly up to 2^53.
    out.sample({{"node", node}, {"kind", "event"}}, static_cast<double>(n.events));
    out.sample({{"node", node}, {"kind", "reset"}}, static_cast<double>(n.resets));
    out.sample({{"node", node}, {"kind", "malformed"}}, static_cast<double>(n.malformed));
    out.sample({{"node", node}, {"kind", "too_long"}}, static_cast<double>(n.too_long));
  }
  out.family("splink_events_last_timestamp_seconds", MetricType::kGauge,
             "When the last event of any kind arrived (seconds since the epoch; 0: none yet).");
  for (const EventWatchCounters& n : nodes) {
    out.sample({{"node", node_text(n.node)}}, n.last_event_at);
  }
  restarts_family(out, stamp.mode, nodes);
  stamp_family(out, stamp);
  return out.text();
}

std::string render_heartbeat_metrics(const std::vector<HeartbeatCounters>& nodes,
                                     const FileStamp& stamp) {
  Exposition out;
  out.family("splink_heartbeat_beats_total", MetricType::kCounter,
             "Heartbeats sent, by result: ok (answered with status 0) or failed.");
  // Both results are written even at 0, so a failed series exists before the first failure.
  for (const HeartbeatCounters& n : nodes) {
    const std::string node = node_text(n.node);
    out.sample({{"node", node}, {"result", "ok"}}, static_cast<double>(n.beats_ok));
    out.sample({{"node", node}, {"result", "failed"}}, static_cast<double>(n.beats_failed));
  }
  out.family("splink_heartbeat_last_success_timestamp_seconds", MetricType::kGauge,
             "When the last good heartbeat ended (seconds since the epoch; 0: none yet).");
  for (const HeartbeatCounters& n : nodes) {
    out.sample({{"node", node_text(n.node)}}, n.last_success_at);
  }
  restarts_family(out, stamp.mode, nodes);
  stamp_family(out, stamp);
  return out.text();
}

}  // namespace sptools::prom

namespace sptools::prom {
namespace {

// /x/a.prom gives /x, /a.prom gives / and a.prom gives a dot, so the result can always be opened
// as a directory and is never empty.
std::string directory_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_part(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh temporary file next to `path`; another writer's leftover or a
// concurrent writer's file is never reused (O_EXCL), a new name is tried.
int create_temporary(const std::string& path, std::string& temporary) {
  constexpr int kAttempts = 16;
  int fd = -1;
  // On success the loop ends before the name is rebuilt, so temporary still names the file that
  // was opened.
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    temporary = temporary_name_for(path, attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already in use is worth another try. Other errors stop at once, and the caller
    // reads errno as open() left it; after 16 taken names that is EEXIST.
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    // write() may take less than it was given: if 4 of 10 bytes go out, the next round sends the
    // other 6. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes, sets the mode and syncs the open temporary file; closes it.
WriteResult fill_temporary(int fd, std::string_view content, mode_t mode) {
  WriteResult result;
  // The chain stops at the first failure and copies errno before close() can change it. fchmod
  // ignores the umask, and until it runs the file has at most the 0600 it was created with.
  if (::fchmod(fd, mode) != 0) {
    result = {errno, "fchmod"};
  } else if (!write_all(fd, content)) {
    result = {errno, "write"};
  } else if (::fsync(fd) != 0) {
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    result = {errno, "fsync"};
  }
  // close() may report a delayed write error; it counts as a failed write.
  if (::close(fd) != 0 && result.ok()) result = {errno, "close"};
  return result;
}

// The rename is in place once the directory entry reaches the disk too.
// Best effort: the new file is visible already, whatever this says.
void sync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// For /m/a.prom, process 42 and attempt 0 this gives /m/.a.prom.42.0.tmp. Staying in the target's
// directory matters because rename() cannot cross file systems.
std::string temporary_name_for(const std::string& path, int attempt) {
  return directory_part(path) + "/." + base_part(path) + "." + std::to_string(::getpid()) + "." +
         std::to_string(attempt) + ".tmp";
}

WriteResult write_file_atomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary;
  int fd = create_temporary(path, temporary);
  // Nothing was created, so there is nothing to unlink.
  if (fd < 0) return {errno, "open"};
  WriteResult result = fill_temporary(fd, content, mode);
  // ok() is tested first, so a file that was not fully written and synced is never renamed over
  // the target.
  if (result.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) result = {errno, "rename"};
  if (!result.ok()) {
    ::unlink(temporary.c_str());
    // The error was copied into result before unlink() ran, so the cleanup cannot hide the cause.
    return result;
  }
  // Comes after the rename, as it is the changed directory entry that needs syncing. Its outcome
  // does not alter the result.
  sync_directory(directory_part(path));
  return result;
}

}  // namespace sptools::prom
