// The metrics' mapping of status's look (no second detector: the same
// problems, the same verdict on the relay service) and the reading of an
// earlier watch file, whose values are outside input.
#include "metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "ops_fixture.h"

namespace splinkctl {
namespace {

using namespace splinkctl::testing;
namespace prom = sptools::prom;

StatusLook look_at(const SharedRegion& region, const probe::LockInfo& lock, const FakePids& pids) {
  StatusLook look;
  look.lock = lock;
  look.report = make_status_report(region, lock, pids, {{kServicePid}, true});
  look.problems = look.report->problems;
  return look;
}

int problem_count(const prom::StatusMetrics& m, const std::string& id) {
  for (const auto& p : m.problems)
    if (p.id == id) return p.count;
  return 0;
}

// How many handles status's dead_handles problem names ("2 handle(s) ...").
int dead_handles_listed(const StatusLook& look) {
  for (const Problem& p : look.problems)
    if (p.id == "dead_handles") return std::stoi(p.text);
  return 0;
}

struct MappingCase {
  const char* name;
  std::function<void(SharedRegion&)> change;
  probe::LockInfo lock;
  bool available;
  int taken, dead, free;
  std::vector<std::pair<int, int>> nodes;  // (node, State)
  std::vector<std::string> problems;
};

TEST(StatusMetrics, MapTheReportWithoutASecondDetector) {
  const MappingCase cases[] = {
      {"healthy", [](SharedRegion&) {}, no_lock(), true, 0, 0, 255, {{0, 1}, {1, 1}}, {}},
      {"stale lock",
       [](SharedRegion&) {},
       lock_file(60, {}),
       true,
       0,
       0,
       255,
       {{0, 1}, {1, 1}},
       {"stale_lock"}},
      {"dead and live owners",
       [](SharedRegion& r) {
         take_handle(r, 1, 200, 0);
         take_handle(r, 2, 4711, 1);
       },
       no_lock(),
       true,
       1,
       1,
       253,
       {{0, 1}, {1, 1}},
       {"dead_handles"}},
      // A record Pid of 0 or -1 names no process: status lists the handle
      // as taken and names no dead owner, so neither do the metrics.
      {"taken with record Pid 0 and -1",
       [](SharedRegion& r) {
         take_handle(r, 1, 0, 0);
         take_handle(r, 2, -1, 1);
       },
       no_lock(),
       true,
       2,
       0,
       253,
       {{0, 1}, {1, 1}},
       {}},
      {"Pid 0 beside a dead owner",
       [](SharedRegion& r) {
         take_handle(r, 1, 0, 0);
         take_handle(r, 2, 4711, 1);
       },
       no_lock(),
       true,
       1,
       1,
       253,
       {{0, 1}, {1, 1}},
       {"dead_handles"}},
      {"node not ready, another gone below SpCount",
       [](SharedRegion& r) {
         r.Nodes[0].State = 0;
         r.Nodes[1].State = 2;
         r.Nodes[5].State = 7;
       },
       no_lock(),
       true,
       0,
       0,
       255,
       {{0, 0}, {1, 2}, {5, 7}},
       {}},
      {"service gone",
       [](SharedRegion& r) { r.ServicePid = 4242; },
       no_lock(),
       false,
       0,
       0,
       255,
       {{0, 1}, {1, 1}},
       {"service_not_running"}},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto region = ready_region(2);
    c.change(*region);
    const StatusLook look = look_at(*region, c.lock, alive({kServicePid, 200}));
    prom::StatusMetrics m = status_metrics(look, 0.25);
    EXPECT_TRUE(m.segment_present);
    EXPECT_EQ(m.service_available, c.available);
    EXPECT_EQ(std::vector<int>({m.handles_taken, m.handles_dead_owner, m.handles_free}),
              std::vector<int>({c.taken, c.dead, c.free}));
    std::vector<std::pair<int, int>> nodes;
    for (const auto& n : m.nodes) nodes.emplace_back(n.node, n.state);
    EXPECT_EQ(nodes, c.nodes);
    std::vector<std::string> ids;
    for (const auto& p : m.problems) ids.push_back(p.id);
    EXPECT_EQ(ids, c.problems);
    EXPECT_EQ(m.lock_stale, problem_count(m, "stale_lock") == 1);
    // Status and metrics agree: as many dead owners as status lists.
    EXPECT_EQ(m.handles_dead_owner, dead_handles_listed(look));
    EXPECT_EQ(m.service_pid, region->ServicePid);
    EXPECT_EQ(m.scrape_duration_seconds, 0.25);
  }
}

TEST(StatusMetrics, WithoutASegmentOnlyTheLockAndItsProblems) {
  StatusLook look;
  look.lock = lock_file(60, {});
  look.problems = {problem("no_segment"), problem("stale_lock", {"60 s"})};
  prom::StatusMetrics m = status_metrics(look, 0.1);
  EXPECT_FALSE(m.segment_present);
  EXPECT_FALSE(m.service_available);
  EXPECT_TRUE(m.lock_present && m.lock_stale);
  ASSERT_EQ(m.problems.size(), 1u);  // the absence is splink_segment_present 0
  EXPECT_EQ(m.problems[0].id, "stale_lock");
}

// A segment nobody filled in: present, unavailable, and none of its words
// reported (zeros there would read as no SP, no reset, no free handle).
TEST(StatusMetrics, AnUnfilledSegmentReportsNoValuesOfItsWords) {
  auto region = std::make_unique<SharedRegion>();
  std::memset(region.get(), 0, sizeof(SharedRegion));
  prom::StatusMetrics m = status_metrics(look_at(*region, {}, alive({})), 0.1);
  EXPECT_TRUE(m.segment_present);
  EXPECT_FALSE(m.segment_filled);
  EXPECT_FALSE(m.service_available);
  std::string text = prom::render_status_metrics(m, {"status", "splink-status.prom", 1});
  EXPECT_NE(text.find("splink_segment_present 1"), std::string::npos) << text;
  EXPECT_NE(text.find("splink_up 0"), std::string::npos) << text;
  for (const char* family :
       {"splink_sp_nodes", "splink_node_state", "splink_reset_in_progress", "splink_handles"})
    EXPECT_EQ(text.find(std::string(family) + " "), std::string::npos) << family << "\n" << text;
  EXPECT_EQ(text.find("splink_handles{"), std::string::npos) << text;
}

// Every `problem("key"` in a source text: the sentence keys it uses. (A
// plain scan: std::regex trips gcc 12's uninitialized-use warning under the
// sanitizers.)
std::vector<std::string> problem_keys_in(const std::string& text) {
  std::vector<std::string> keys;
  const std::string call = "problem(";
  for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    std::size_t i = at + call.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    std::size_t end = text.find('"', i + 1);
    if (end == std::string::npos) break;
    std::string key = text.substr(i + 1, end - i - 1);
    bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    });
    if (plain) keys.push_back(key);
  }
  return keys;
}

// The table of kinds in prometheus_text.cpp is a copy of the ids status
// can list; this reads the report's source, so that a problem added there
// without a series of its own fails here.
TEST(StatusMetrics, KnowsEveryProblemStatusLists) {
  std::ifstream in(SPLINK_STATUS_REPORT_SOURCE);
  ASSERT_TRUE(in) << SPLINK_STATUS_REPORT_SOURCE;
  std::stringstream source;
  source << in.rdbuf();
  const std::string text = source.str();
  std::set<std::string> ids;
  for (const std::string& key : problem_keys_in(text)) ids.insert(problem(key).id);
  // The lock directory's problems come from the diagnosis, which status uses.
  probe::LockInfo missing, read_only;
  read_only.directory_exists = true;
  for (const probe::LockInfo& lock : {missing, read_only})
    ids.insert(lock_directory_problem(lock)->id);
  // A missing or unreadable segment is splink_segment_present 0, not a kind.
  EXPECT_EQ(ids.erase("no_segment") + ids.erase("segment_unusable"), 2u);
  EXPECT_GE(ids.size(), 10u) << "the pattern no longer finds the problems";
  std::set<std::string> known(prom::kStatusProblemKinds,
                              prom::kStatusProblemKinds + prom::kStatusProblemKindCount);
  for (const std::string& id : ids) EXPECT_TRUE(known.count(id)) << id;
}

}  // namespace
}  // namespace splinkctl
