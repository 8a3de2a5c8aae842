// Metrics for Prometheus in its text exposition format (version 0.0.4), as
// node exporter's textfile collector reads them: `splinkctl metrics` renders
// the status snapshot, `events --metrics` and `heartbeat --metrics` their
// own counters. Every file carries the time it was written, so an alert can
// tell a file that stopped being rewritten from one whose values are calm.
// Files are replaced atomically: a reader sees the old file or the new one.
#ifndef SPLINK_TOOLS_PROMETHEUS_TEXT_H
#define SPLINK_TOOLS_PROMETHEUS_TEXT_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sptools::prom {

enum class MetricType { kGauge, kCounter };

struct Label {
  std::string name;
  std::string value;
};
using Labels = std::vector<Label>;

// A label value inside its double quotes: invalid UTF-8 bytes read \xHH
// (the format wants UTF-8), then backslash, double quote and newline are
// escaped as the format says.
std::string escape_label_value(std::string_view value);
// HELP text: backslash and newline escaped.
std::string escape_help(std::string_view text);
// Shortest text that reads back as the same double; NaN, +Inf, -Inf.
std::string format_value(double value);

// Builds one exposition. Each family is announced once with HELP and TYPE
// and its samples follow it. Names must start with splink_ and counters end
// in _total; a name that breaks the rules, a family announced twice or a
// sample outside a family throws std::invalid_argument (a programming
// error, caught by the unit tests).
class Exposition {
 public:
  void family(std::string_view name, MetricType type, std::string_view help);
  void sample(const Labels& labels, double value);
  void sample(double value) { sample({}, value); }
  const std::string& text() const { return text_; }

 private:
  std::string current_;
  std::set<std::string, std::less<>> announced_;
  std::string text_;
};

// What every file says about itself:
// splink_metrics_written_timestamp_seconds{mode, file}. `mode` is status,
// events or heartbeat; `file` the file's base name, which keeps series of
// two writers apart in the one directory the collector merges.
struct FileStamp {
  std::string mode;
  std::string file;
  double written_at = 0;  // seconds since the epoch
};

// The problem ids `splinkctl status` can list. Each gets a series, 0 when
// absent, so that an alert tells "no problem" from "no data".
extern const char* const kStatusProblemKinds[];
extern const std::size_t kStatusProblemKindCount;

// What `splinkctl status` knows, as plain values.
struct StatusMetrics {
  struct Node {
    int node = 0;
    std::int32_t state = 0;  // 1 ready, 0 no SP, other: present, not ready
  };
  struct ProblemCount {
    std::string id;
    int count = 0;
  };
  bool segment_present = false;
  // False for a segment no relay service has filled in (all zero): its
  // words mean nothing, so no node, reset or handle series is written
  // rather than zeros that read as real values.
  bool segment_filled = true;
  // The relay service can be talked to: the segment is filled, ServicePid
  // alive and attached (none of status's "unavailable" problems).
  bool service_available = false;
  // ServicePid as the filled segment holds it: a relay service that starts
  // again gets a new pid, so changes() over a window counts its restarts
  // whatever the scrape interval. Not written when not positive.
  std::int32_t service_pid = 0;
  std::int32_t sp_count = 0;
  std::vector<Node> nodes;  // the nodes to report, one series each
  bool reset_in_progress = false;
  // A partition of the handle slots: taken by a live (or unnamed) owner,
  // taken by a pid that no longer exists, free.
  int handles_taken = 0;
  int handles_dead_owner = 0;
  int handles_free = 0;
  bool lock_present = false;
  double lock_age_seconds = 0;  // not written when the lock is absent
  bool lock_stale = false;      // known stale; unknown holders are a problem of their own
  std::vector<ProblemCount> problems;
  double scrape_duration_seconds = 0;  // how long the look took
  // The version of the program that wrote the file: splink_build_info.
  std::string version;
};

std::string render_status_metrics(const StatusMetrics& status, const FileStamp& stamp);

// The watch files. Their splink_service_restarts_seen_total carries the
// stamp's mode as a label too: an event log and a heartbeat on the same node
// write the family into two files of one directory, and the collector
// refuses a series that two files hold.

// events --metrics: per node watched.
struct EventWatchCounters {
  int node = 0;
  std::uint64_t events = 0;     // event messages delivered
  std::uint64_t resets = 0;     // reset events
  std::uint64_t malformed = 0;  // ring entries that could not be read as a message
  std::uint64_t too_long = 0;   // messages longer than the caller's buffer
  double last_event_at = 0;     // epoch seconds of the last of any kind; 0: none yet
  std::uint64_t service_restarts_seen = 0;
};
std::string render_event_metrics(const std::vector<EventWatchCounters>& nodes,
                                 const FileStamp& stamp);

// heartbeat --metrics: per node kept alive.
struct HeartbeatCounters {
  int node = 0;
  std::uint64_t beats_ok = 0;
  std::uint64_t beats_failed = 0;
  double last_success_at = 0;  // epoch seconds; 0: no good beat yet
  std::uint64_t service_restarts_seen = 0;
};
std::string render_heartbeat_metrics(const std::vector<HeartbeatCounters>& nodes,
                                     const FileStamp& stamp);

// Replaces `path` with `content`: a new file in the same directory (created
// with O_EXCL|O_CLOEXEC, mode `mode` whatever the umask), written, fsynced,
// then renamed over `path`, and the directory fsynced. On failure the
// temporary file is removed and `path` is left as it was.
struct WriteResult {
  int error = 0;          // errno; 0 on success
  const char* step = "";  // the call that failed: "open", "write", ...
  bool ok() const { return error == 0; }
};
WriteResult write_file_atomically(const std::string& path, std::string_view content,
                                  mode_t mode = 0644);

// The temporary file's name for `path`: hidden, and not ending in .prom, so
// the textfile collector never reads a half-written file.
std::string temporary_name_for(const std::string& path, int attempt);

}  // namespace sptools::prom

#endif
