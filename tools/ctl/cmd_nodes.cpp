// `nodes`: how many SP nodes the relay service has found, and whether the
// service can serve them. The segment is looked at read-only first: the
// library's query would create an empty segment where there is none. The
// query neither waits for the service nor takes the lock.
#include <splink.hpp>

#include "commands.h"
#include "diagnosis.h"
#include "format.h"
#include "node_report.h"

namespace splinkctl {
namespace {

// A lock file no process holds stops every call; which processes hold it is
// looked for only once it is old enough to be stale, within status's time box.
std::optional<Problem> stale_lock() {
  probe::LockInfo lock = probe::stat_lock();
  if (!lock.present || lock.age_seconds <= probe::kStaleAfterSeconds) return std::nullopt;
  probe::find_lock_holders(lock, SPLINK_LOCK_PATH, probe::Deadline::after(kStatusLookSeconds));
  if (probe::lock_is_stale(lock) != true) return std::nullopt;
  return problem("stale_lock", {seconds_text(lock.age_seconds)});
}

}  // namespace

int run_nodes(Context& ctx) {
  Findings f = look(-1);
  if (std::optional<Problem> cannot = hopeless(f)) {
    ctx.out.error(cannot->text, {{"error", cannot->id}});
    return sptools::kExitServiceUnavailable;
  }
  auto count = splink::node_count();
  int rc = count ? RC_SUCCESS : rc_of(count.error());
  bool alive = f.service == Findings::Service::kAlive;
  std::vector<Problem> problems = problems_of(f);
  if (std::optional<Problem> stale = f.lock_present ? stale_lock() : std::nullopt) {
    problems.push_back(*stale);
  }
  Json object = {{"kind", "nodes"}};
  object.update(rc_json(rc));
  std::string text = std::string("SpCount query: ") + SplinkReturnCodeName(rc);
  if (count) {
    object["sp_count"] = *count;
    text = "SpCount " + std::to_string(*count) + " (" + SplinkReturnCodeName(rc) + ")";
  }
  text += alive ? "; relay service pid " + std::to_string(f.service_pid) + " alive"
                : "; relay service not running (ServicePid " + std::to_string(f.service_pid) + ")";
  object["service"] = service_json(f.service_pid, alive);
  object["reset_in_progress"] = f.reset_in_progress != 0;
  object["lock_present"] = f.lock_present;
  object["problems"] = problems_json(problems);
  ctx.out.result(text, object, rc != RC_SUCCESS);
  for (const Problem& p : problems) ctx.out.error(p.text, {{"error", p.id}, {"fix", p.fix}});
  if (rc != RC_SUCCESS) return sptools::kExitLibraryError;
  return problems.empty() ? sptools::kExitOk : sptools::kExitServiceUnavailable;
}

}  // namespace splinkctl
