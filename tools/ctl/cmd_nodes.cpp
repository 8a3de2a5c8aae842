// `nodes`: how many SP nodes the relay service has found, and whether the
// service can serve them. The segment is looked at read-only first: the
// library's query would create an empty segment where there is none. The
// query neither waits for the service nor takes the lock.
#include <splink.hpp>

#include "commands.h"
#include "format.h"
#include "node_report.h"
#include "precheck.h"

namespace splinkctl {
namespace {

// What keeps every call from working: the service gone, a reset nobody
// clears, a lock nobody can take. A lock held by a live process is an
// exchange in progress, not a problem.
std::vector<std::string> health_problems(const Findings& f) {
  std::vector<std::string> problems;
  if (f.service != Findings::Service::kAlive) {
    problems.push_back(f.service == Findings::Service::kGone
                           ? "the relay service is not running: ServicePid " +
                                 std::to_string(f.service_pid) + " is not a live process"
                           : "no relay service has set up the segment (ServicePid " +
                                 std::to_string(f.service_pid) + ")");
  }
  if (f.reset_in_progress != 0) {
    problems.push_back("a reset is in progress (ResetInProgress " +
                       std::to_string(f.reset_in_progress) +
                       "): every call waits until the relay service clears it");
  }
  bool stale = f.lock_present && f.lock_holders && f.lock_holders->empty();
  if (stale) {
    problems.push_back(
        "the lock file /var/lock/subsys/sprelayd is present and no process holds it: every "
        "call fails after 44 s until it is removed (splinkctl recover --stale-lock)");
  }
  if (!f.lock_dir_exists) problems.push_back("the lock directory /var/lock/subsys does not exist");
  return problems;
}

std::string service_text(const Findings& f) {
  if (f.service == Findings::Service::kAlive) {
    return "relay service pid " + std::to_string(f.service_pid) + " alive";
  }
  return "relay service not running (ServicePid " + std::to_string(f.service_pid) + ")";
}

}  // namespace

int run_nodes(Context& ctx) {
  Findings f = look_before_call(-1);
  if (f.segment != Findings::Segment::kPresent) {
    std::string text = f.segment == Findings::Segment::kMissing
                           ? "no relay-service segment: the relay service is not running"
                           : f.segment_problem;
    ctx.out.error(text, {{"error", "no_segment"}});
    return sptools::kExitServiceUnavailable;
  }
  auto count = splink::node_count();
  int rc = count ? RC_SUCCESS : rc_of(count.error());
  int sp_count = count ? *count : 0;
  Json object = {{"kind", "nodes"}};
  object.update(rc_json(rc));
  std::vector<std::string> problems = health_problems(f);
  std::string text = std::string("SpCount query: ") + SplinkReturnCodeName(rc);
  if (rc == RC_SUCCESS) {
    object["sp_count"] = sp_count;
    text = "SpCount " + std::to_string(sp_count) + " (" + SplinkReturnCodeName(rc) + ")";
  }
  text += "; " + service_text(f);
  object["service_pid"] = f.service_pid;
  object["service_alive"] = f.service == Findings::Service::kAlive;
  object["reset_in_progress"] = f.reset_in_progress;
  object["lock_present"] = f.lock_present;
  object["problems"] = problems;
  ctx.out.result(text, object, rc != RC_SUCCESS);
  for (const std::string& problem : problems) ctx.out.error(problem, {{"error", "unhealthy"}});
  if (rc != RC_SUCCESS) return sptools::kExitLibraryError;
  return problems.empty() ? sptools::kExitOk : sptools::kExitServiceUnavailable;
}

}  // namespace splinkctl
