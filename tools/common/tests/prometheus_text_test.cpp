/*
 * Checks the Prometheus text that the render functions produce and the writer that puts such text
 * on disk. The rendering tests build counters or take them from the samples header, render them
 * with a fixed write time, cut the text into lines and compare whole lines or family headers.
 * Further tests read the renderings back as a collector would, looking for broken grouping and for
 * clashes between writers. The file tests work in a fresh directory per test and check both the
 * error the writer reports and what is left in that directory.
 */
#include "prometheus_text.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "prometheus_samples.h"

namespace sptools::prom {
namespace {

// A final newline adds no empty last line: "a\nb\n" gives two entries, not three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares the whole line, value included, so that "splink_up 1" is not satisfied by "splink_up
// 10".
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// Looks for the TYPE header, so a family that prints its header without samples counts as present.
// The space after the name keeps splink_handles from matching a longer name that starts the same
// way.
bool has_family(const std::string& text, const std::string& name) {
  return text.find("# TYPE " + name + " ") != std::string::npos;
}

// --- rendering of the status snapshot -------------------------------------

struct StatusCase {
  const char* name;
  StatusMetrics status;
  std::vector<std::string> lines;  // must appear as they are
  // Names without labels, as has_family takes them.
  std::vector<std::string> absent_families;
};

// The three local variants each change one field of the healthy snapshot, so a failing case points
// at that field. Lines that expect 0 for a problem kind matter as much as the others: a kind that
// is not reported must still be printed.
std::vector<StatusCase> status_cases() {
  using namespace samples;
  // service_available stays true here, which shows that splink_up needs the segment as well as the
  // service.
  StatusMetrics present_but_no_segment = healthy_status();
  present_but_no_segment.segment_present = false;
  StatusMetrics aged_absent_lock = healthy_status();
  aged_absent_lock.lock_age_seconds = 99;  // a stale number from an earlier look
  // The segment is still present, so splink_sp_nodes 2 must remain while the pid family goes away.
  StatusMetrics no_service_pid = healthy_status();
  no_service_pid.service_pid = -1;
  return {
      {"healthy",
       healthy_status(),
       {"splink_build_info{version=\"1.1.0\"} 1", "splink_up 1", "splink_segment_present 1",
        "splink_service_pid 4242", "splink_sp_nodes 2", "splink_node_state{node=\"0\"} 1",
        "splink_node_state{node=\"1\"} 1", "splink_reset_in_progress 0",
        "splink_handles{state=\"taken\"} 3", "splink_handles{state=\"dead_owner\"} 0",
        "splink_handles{state=\"free\"} 252", "splink_lock_present 0", "splink_lock_stale 0",
        "splink_problems{problem=\"stale_lock\"} 0", "splink_problems{problem=\"no_sp\"} 0",
        "splink_metrics_scrape_duration_seconds 0.0125",
        "splink_metrics_written_timestamp_seconds{mode=\"status\",file=\"splink-status.prom\"} "
        "1798228800.25"},
       {"splink_lock_age_seconds"}},
      {"troubled",
       troubled_status(),
       {"splink_up 1", "splink_node_state{node=\"1\"} 7", "splink_reset_in_progress 1",
        "splink_handles{state=\"taken\"} 1", "splink_handles{state=\"dead_owner\"} 2",
        "splink_lock_present 1", "splink_lock_age_seconds 73.5", "splink_lock_stale 1",
        "splink_problems{problem=\"reset_in_progress\"} 1",
        "splink_problems{problem=\"dead_handles\"} 1", "splink_problems{problem=\"stale_lock\"} 1",
        "splink_problems{problem=\"lock_held_long\"} 0"},
       {}},
      // Nothing the segment would say is made up when there is none.
      {"no segment",
       no_segment_status(),
       {"splink_up 0", "splink_segment_present 0", "splink_lock_present 1",
        "splink_lock_age_seconds 3", "splink_problems{problem=\"lock_directory_not_writable\"} 1",
        "splink_problems{problem=\"service_not_running\"} 0"},
       {"splink_sp_nodes", "splink_node_state", "splink_reset_in_progress", "splink_handles",
        "splink_service_pid"}},
      {"unfilled, with a problem kind the table does not know",
       unfilled_status(),
       {"splink_up 0", "splink_segment_present 1", "splink_sp_nodes 0",
        "splink_problems{problem=\"segment_not_filled\"} 1",
        "splink_problems{problem=\"some_new_problem\"} 1"},
       {}},
      {"available without a segment is not up",
       present_but_no_segment,
       {"splink_up 0", "splink_segment_present 0"},
       {"splink_sp_nodes"}},
      {"an absent lock has no age",
       aged_absent_lock,
       {"splink_lock_present 0"},
       {"splink_lock_age_seconds"}},
      // A ServicePid that names no process is no relay run of its own.
      {"a ServicePid that is not positive",
       no_service_pid,
       {"splink_sp_nodes 2"},
       {"splink_service_pid"}},
  };
}

TEST(StatusMetrics, RendersEachSnapshot) {
  for (const StatusCase& c : status_cases()) {
    std::string text =
        render_status_metrics(c.status, samples::stamp("status", "splink-status.prom"));
    for (const std::string& line : c.lines) {
      // EXPECT rather than ASSERT, so that one run reports every missing line of every case.
      EXPECT_TRUE(has_line(text, line)) << c.name << ": missing " << line << "\n" << text;
    }
    for (const std::string& family : c.absent_families) {
      EXPECT_FALSE(has_family(text, family)) << c.name << ": " << family;
    }
  }
}

// Goes through the table of kinds, not the snapshot's list, so an unknown kind such as
// some_new_problem is not counted here. The troubled case is the telling one: stale_lock is both
// in the table and reported, and a renderer that printed the two sources one after the other would
// give 2.
TEST(StatusMetrics, EveryProblemKindHasExactlyOneSeries) {
  for (const StatusCase& c : status_cases()) {
    std::string text = render_status_metrics(c.status, samples::stamp("status", "f"));
    for (std::size_t k = 0; k < kStatusProblemKindCount; ++k) {
      std::string prefix =
          std::string("splink_problems{problem=\"") + kStatusProblemKinds[k] + "\"}";
      int found = 0;
      // rfind with position 0 can match only at the start of the line, which makes it a
      // starts-with test; its result adds 0 or 1. The space after the prefix is where the value
      // begins.
      for (const std::string& line : lines_of(text)) found += line.rfind(prefix + " ", 0) == 0;
      EXPECT_EQ(found, 1) << c.name << ": " << prefix;
    }
  }
}

// --- the watch counters ----------------------------------------------------

TEST(WatchMetrics, EventCountersPerNodeAndKind) {
  // The four counts of node 0 (12, 1, 2, 3) differ, so two kinds that were swapped would show.
  // Node 3 is all zero and must still get its series, with 0 as the value.
  std::vector<EventWatchCounters> nodes = {{0, 12, 1, 2, 3, 1798228790.5, 1},
                                           {3, 0, 0, 0, 0, 0, 0}};
  std::string text = render_event_metrics(nodes, samples::stamp("events", "ev0.prom"));
  for (const char* line : {
           "splink_events_total{node=\"0\",kind=\"event\"} 12",
           "splink_events_total{node=\"0\",kind=\"reset\"} 1",
           "splink_events_total{node=\"0\",kind=\"malformed\"} 2",
           "splink_events_total{node=\"0\",kind=\"too_long\"} 3",
           "splink_events_total{node=\"3\",kind=\"too_long\"} 0",
           "splink_events_last_timestamp_seconds{node=\"0\"} 1798228790.5",
           "splink_events_last_timestamp_seconds{node=\"3\"} 0",
           "splink_service_restarts_seen_total{mode=\"events\",node=\"0\"} 1",
           "splink_service_restarts_seen_total{mode=\"events\",node=\"3\"} 0",
           "splink_metrics_written_timestamp_seconds{mode=\"events\",file=\"ev0.prom\"} "
           "1798228800.25",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  // The up state belongs to the status rendering; an event file must not make a claim about it.
  EXPECT_FALSE(has_family(text, "splink_up"));
}

TEST(WatchMetrics, HeartbeatCountersKeepLargeCountsExact) {
  // 2^53 has 16 digits. Printed with a stream's default six digits it would come out as 9.0072e+15
  // and lose the count.
  std::vector<HeartbeatCounters> nodes = {{2, 9007199254740992ULL, 4, 1798228799, 2}};
  std::string text = render_heartbeat_metrics(nodes, samples::stamp("heartbeat", "hb2.prom"));
  for (const char* line : {
           "splink_heartbeat_beats_total{node=\"2\",result=\"ok\"} 9007199254740992",
           "splink_heartbeat_beats_total{node=\"2\",result=\"failed\"} 4",
           "splink_heartbeat_last_success_timestamp_seconds{node=\"2\"} 1798228799",
           "splink_service_restarts_seen_total{mode=\"heartbeat\",node=\"2\"} 2",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
}

// Each family: HELP, then TYPE, then only its own samples; none twice. The
// collector rejects a file that breaks this, and drops all of it.
TEST(Exposition, EveryRenderingIsGroupedByFamily) {
  for (const samples::Rendering& r : samples::all_renderings()) {
    std::set<std::string> seen;
    // Empty until the first HELP line, so a sample printed before any header fails the name
    // comparison below.
    std::string family;
    std::vector<std::string> lines = lines_of(r.text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind("# HELP ", 0) == 0) {
        // "# HELP " is 7 characters long and the name runs to the next space. For "# HELP
        // splink_up text" that space is at 16, so 9 characters are taken.
        family = line.substr(7, line.find(' ', 7) - 7);
        // The insert fails if the family was seen before, which also catches samples of one family
        // split into two groups.
        EXPECT_TRUE(seen.insert(family).second) << r.name << ": twice " << family;
        // Must stop the test, because the next line reads lines[i + 1].
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("# TYPE " + family + " ", 0), 0u) << r.name << ": " << line;
      } else if (line.rfind("# TYPE ", 0) != 0) {
        // A name ends at its label set or, without labels, at the space before the value.
        std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, family) << r.name << ": " << line;
      }
    }
    EXPECT_TRUE(seen.count("splink_metrics_written_timestamp_seconds")) << r.name;
  }
}

// The collector merges every file of its directory: a family that several
// writers emit must have the same HELP and TYPE in each, and no series
// (name and labels) may come from two files of different writers.
TEST(Exposition, FamiliesSharedBetweenWritersAgree) {
  std::map<std::string, std::string> header_of;  // family -> its HELP and TYPE lines
  std::vector<samples::Rendering> renderings = samples::all_renderings();
  for (const samples::Rendering& r : renderings) {
    std::vector<std::string> lines = lines_of(r.text);
    // Written as i + 1 < size, since size() - 1 would wrap around on an empty text.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("# HELP ", 0) != 0) continue;
      std::string family = lines[i].substr(7, lines[i].find(' ', 7) - 7);
      // emplace keeps the first header it gets for a family. Later renderings find fresh false and
      // are compared with that first one.
      auto [it, fresh] = header_of.emplace(family, lines[i] + "\n" + lines[i + 1]);
      EXPECT_TRUE(fresh || it->second == lines[i] + "\n" + lines[i + 1])
          << r.name << ": " << family;
    }
  }
  // Both watchers use node 4 on purpose: their restart counters share a family, and only the mode
  // label keeps the two series apart.
  std::vector<EventWatchCounters> events = {{4, 1, 0, 0, 0, 1, 3}};
  std::vector<HeartbeatCounters> beats = {{4, 1, 0, 1, 3}};
  std::set<std::string> series;
  for (const std::string& text :
       {render_status_metrics(samples::healthy_status(), samples::stamp("status", "s.prom")),
        render_event_metrics(events, samples::stamp("events", "e4.prom")),
        render_heartbeat_metrics(beats, samples::stamp("heartbeat", "h4.prom"))}) {
    for (const std::string& line : lines_of(text)) {
      if (line[0] == '#') continue;
      // Cuts at the last space, since a label value may itself hold spaces. What remains is name
      // and labels, so two samples of one series collide even when their values differ.
      EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << line;
    }
  }
}

// --- escaping and values ---------------------------------------------------

TEST(Escaping, LabelValues) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"plain-0.prom", "plain-0.prom"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 passes
      {"bad\xff", "bad\\\\xff"},       // invalid byte: \xff, its backslash escaped
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_label_value(c.raw), c.escaped) << c.raw;
}

TEST(Escaping, HelpTextKeepsQuotes) {
  // The input has a real backslash before "now" and a real newline before "then". The first must
  // come out as two backslashes and the second as a backslash and an n, so that a reader can tell
  // them apart.
  EXPECT_EQ(escape_help("say \"hi\"\\now\nthen"), "say \"hi\"\\\\now\\nthen");
}

TEST(Escaping, LabelInARendering) {
  // Shows that the renderer applies the escaping, and only once. An unescaped newline would break
  // the sample into two lines, and has_line would not find it.
  std::string text = render_status_metrics(samples::healthy_status(),
                                           samples::stamp("status", "we\"ird\\na\nme.prom"));
  EXPECT_TRUE(
      has_line(text,
               "splink_metrics_written_timestamp_seconds{mode=\"status\",file=\"we\\\"ird\\\\"
               "na\\nme.prom\"} 1798228800.25"))
      << text;
}

TEST(Values, ShortestExactText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {-1.5, "-1.5"},
               {0.0125, "0.0125"},
               {1798228800.25, "1798228800.25"},
               {9007199254740992.0, "9007199254740992"},
               {inf, "+Inf"},
               {-inf, "-Inf"},
               {std::nan(""), "NaN"}};
  // Compares text, not numbers: NaN is not equal to itself, and the format's spelling of +Inf and
  // NaN is part of what is checked.
  for (const Case& c : cases) EXPECT_EQ(format_value(c.value), c.text);
}

TEST(Exposition, RefusesWhatTheFormatOrTheConventionsForbid) {
  struct Case {
    const char* what;
    std::function<void(Exposition&)> act;
  } cases[] = {
      {"no splink_ prefix", [](Exposition& e) { e.family("up", MetricType::kGauge, "h"); }},
      {"bad character", [](Exposition& e) { e.family("splink_a-b", MetricType::kGauge, "h"); }},
      {"counter without _total",
       [](Exposition& e) { e.family("splink_beats", MetricType::kCounter, "h"); }},
      {"gauge with _total",
       [](Exposition& e) { e.family("splink_beats_total", MetricType::kGauge, "h"); }},
      {"family twice",
       [](Exposition& e) {
         // The first call is valid; the second is refused although it repeats the same type and
         // help.
         e.family("splink_a", MetricType::kGauge, "h");
         e.family("splink_a", MetricType::kGauge, "h");
       }},
      {"sample before any family", [](Exposition& e) { e.sample(1); }},
      {"bad label name",
       [](Exposition& e) {
         // Opens a family first, because a sample without one is refused for that reason alone.
         e.family("splink_a", MetricType::kGauge, "h");
         e.sample({{"no de", "1"}}, 1);
       }},
      {"reserved label name",
       [](Exposition& e) {
         e.family("splink_a", MetricType::kGauge, "h");
         e.sample({{"__name__", "x"}}, 1);
       }},
  };
  for (const Case& c : cases) {
    // A new object for each case. With a shared one, splink_a from an earlier case would make
    // later ones throw as duplicates.
    Exposition e;
    EXPECT_THROW(c.act(e), std::invalid_argument) << c.what;
  }
}

// --- the atomic file writer ------------------------------------------------

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/prom-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and dir_ is
    // set only after it has succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    // The mode is restored first because a test may leave the directory at 0555, where an ordinary
    // user cannot delete the entries.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Includes hidden names, so a temporary file left behind shows up. Sorted, because readdir gives
  // no fixed order; a directory that cannot be opened gives an empty list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    for (dirent* e; d && (e = ::readdir(d));) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(AtomicWrite, ReplacesTheFileWithMode0644WhateverTheUmask) {
  const std::string path = dir_ + "/splink-status.prom";
  ASSERT_TRUE(write_file_atomically(path, "old\n").ok());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Under this umask a file created with 0644 would end up as 0600, so the mode must be set
  // regardless of it. The umask belongs to the whole process and is put back before an ASSERT can
  // leave the test.
  mode_t umask_was = ::umask(077);
  WriteResult result = write_file_atomically(path, "new\n");
  ::umask(umask_was);
  ASSERT_TRUE(result.ok()) << result.step << ": " << std::strerror(result.error);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(read(path), "new\n");
  // 07777 drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  // The old file holds its inode until the rename, so a new file beside it must have another
  // number.
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not renamed over";
  EXPECT_EQ(entries(), std::vector<std::string>{"splink-status.prom"});
}

TEST_F(AtomicWrite, TemporaryNameIsHiddenNextToTheFileAndNotCollected) {
  std::string name = temporary_name_for(dir_ + "/splink-status.prom", 3);
  // Same directory, because a rename is atomic only within one file system.
  EXPECT_EQ(name.rfind(dir_ + "/.splink-status.prom.", 0), 0u) << name;
  EXPECT_NE(name.substr(name.size() - 5), ".prom");
  // A path without a directory part gets "./", the current directory.
  EXPECT_EQ(temporary_name_for("bare.prom", 0).rfind("./.bare.prom.", 0), 0u);
}

TEST_F(AtomicWrite, SkipsATemporaryNameThatIsTaken) {
  const std::string path = dir_ + "/splink-status.prom";
  // Takes the name for attempt 0. The stream closes at the end of the statement, so the content is
  // on disk before the writer runs, which must then neither overwrite nor remove it.
  std::ofstream(temporary_name_for(path, 0)) << "someone else's";
  ASSERT_TRUE(write_file_atomically(path, "mine\n").ok());
  EXPECT_EQ(read(path), "mine\n");
  EXPECT_EQ(read(temporary_name_for(path, 0)), "someone else's");
}

// Each failure reports its errno and step, leaves the old file as it was and
// no temporary file behind.
TEST_F(AtomicWrite, FailuresReportErrnoAndLeaveNothingBehind) {
  const std::string path = dir_ + "/splink-status.prom";
  ASSERT_TRUE(write_file_atomically(path, "old\n").ok());
  ASSERT_EQ(::mkdir((dir_ + "/a-directory").c_str(), 0755), 0);

  // The temporary file goes next to the target, so a missing directory already fails at the open.
  WriteResult missing_dir = write_file_atomically(dir_ + "/nowhere/x.prom", "x");
  EXPECT_EQ(missing_dir.error, ENOENT);
  EXPECT_STREQ(missing_dir.step, "open");

  // Here the temporary file can be created and written, and only the rename fails. The listing at
  // the end shows that it was removed again.
  WriteResult onto_directory = write_file_atomically(dir_ + "/a-directory", "x");
  EXPECT_EQ(onto_directory.error, EISDIR);
  EXPECT_STREQ(onto_directory.step, "rename");

  // A file size limit makes the write fail half way.
  struct rlimit limit_was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit_was), 0);
  struct rlimit small = limit_was;
  // Lowers only the soft limit; the hard one stays, so an ordinary user can raise the soft limit
  // back afterwards.
  small.rlim_cur = 1024;
  // Going over the limit sends SIGXFSZ, which by default ends the process. When it is ignored, the
  // write returns EFBIG instead.
  auto sigxfsz_was = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  WriteResult too_big = write_file_atomically(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &limit_was);
  ::signal(SIGXFSZ, sigxfsz_was);
  EXPECT_EQ(too_big.error, EFBIG);
  EXPECT_STREQ(too_big.step, "write");

  EXPECT_EQ(read(path), "old\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a-directory", "splink-status.prom"}));
}

// A directory the writer may not write: as root, checked as nobody in a child.
TEST_F(AtomicWrite, ReadOnlyDirectoryFailsWithEacces) {
  const std::string path = dir_ + "/splink-status.prom";
  ASSERT_TRUE(write_file_atomically(path, "old\n").ok());
  // 0555 still lets other users pass through the directory, so the child's failure comes from the
  // missing write permission.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held back by permission bits, hence the switch to another user. It happens in a
    // child because giving up all three ids cannot be undone. Exit code 90 means the switch
    // failed, 91 that the writer gave another result; _exit keeps the child from running the
    // parent's exit handlers.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
    WriteResult r = write_file_atomically(path, "new\n");
    ::_exit(r.error == EACCES && std::string(r.step) == "open" ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read(path), "old\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"splink-status.prom"});
}

// A reader that opens the file while it is being replaced again and again
// sees one whole version or the other, never a part.
TEST_F(AtomicWrite, AReaderNeverSeesAPartialFile) {
  const std::string path = dir_ + "/splink-status.prom";
  // Each version is one repeated letter, so a cut or mixed read equals neither of them.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(path, a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> partial{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read(path);
      // A moment without the file would read as empty and count as partial too.
      partial += seen != a && seen != b;
      ++reads;
    }
  });
  // The file starts as a and i = 0 writes b, so each replacement changes the content.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file_atomically(path, i % 2 ? a : b).ok());
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  // Without a single read, the zero above would prove nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace sptools::prom
