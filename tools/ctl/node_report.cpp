#include "node_report.h"

#include "commands.h"
#include "diagnosis.h"
#include "format.h"
#include "status_report.h"

namespace splinkctl {
namespace {

// A failed open or close as a result line: `object` and the library's code.
void report_failure(Context& ctx, const std::string& text, Json object, int rc) {
  object.update(rc_json(rc));
  ctx.out.result(text, object, true);
}

// A lock file no process holds stops every call; which processes hold it is
// looked for only once it is old enough to be stale, within status's time box.
std::optional<Problem> stale_lock(probe::LockInfo lock) {
  probe::find_holders_if_old(lock, probe::kStaleAfterSeconds,
                             probe::Deadline::after(kStatusLookSeconds));
  if (probe::lock_is_stale(lock) != true) return std::nullopt;
  return problem("stale_lock", {seconds_text(lock.age_seconds)});
}

}  // namespace

std::string node_name(const splink::Node& node) {
  return "node " + std::to_string(node.node()) + " handle " + std::to_string(node.handle());
}

std::optional<splink::Node> open_node(Context& ctx, int node, int buffer_kb,
                                      sptools::ExitStatus* failure) {
  ctx.out.note(kVerboseSteps, "OpenSPDriverNode(node " + std::to_string(node) + ", " +
                                  std::to_string(buffer_kb) +
                                  " KB): waits for the relay service if it is not ready");
  CallGuard guard(ctx, Call::kOpen, node);
  if (std::optional<sptools::ExitStatus> refused = guard.refusal()) {
    if (failure != nullptr) *failure = *refused;
    return std::nullopt;
  }
  guard.start_progress();
  auto opened = splink::Node::open(node, buffer_kb);
  guard.stop_progress();
  int rc = opened ? RC_SUCCESS : rc_of(opened.error());
  // A signal during the open ends the command as interrupted, whatever the
  // open returned after it.
  if (failure != nullptr)
    *failure = ctx.interrupts.requested() ? sptools::kExitInterrupted : sptools::kExitLibraryError;
  std::string text = std::string("OpenSPDriverNode node ") + std::to_string(node) + ": " +
                     SplinkReturnCodeName(rc);
  if (opened) {
    ctx.out.note(kVerboseSteps, text + ", handle " + std::to_string(opened->handle()));
    return std::move(*opened);
  }
  report_failure(ctx, text, {{"kind", "open"}, {"node", node}, {"buffer_kb", buffer_kb}}, rc);
  return std::nullopt;
}

int close_node(Context& ctx, splink::Node& node) {
  std::string name = node_name(node);
  int handle = node.handle(), number = node.node();
  CallGuard guard(ctx, Call::kClose, number);
  guard.start_progress();
  auto closed = node.close();
  guard.stop_progress();
  int rc = closed ? RC_SUCCESS : rc_of(closed.error());
  std::string text = "CloseSPDriver " + name + ": " + SplinkReturnCodeName(rc);
  if (closed) {
    ctx.out.note(kVerboseSteps, text);
  } else {
    report_failure(ctx, text, {{"kind", "close"}, {"node", number}, {"handle", handle}}, rc);
  }
  return rc;
}

// `nodes`: how many SP nodes the relay service has found, and whether the
// service can serve them. The segment is looked at read-only first: the
// library's query would create an empty segment where there is none. The
// query neither waits for the service nor takes the lock. The exit status
// follows status's rule (status_exit_code): 5 for a relay service that is not
// there, 12 for any other problem, 2 for a query that failed.
int run_nodes(Context& ctx) {
  Findings f = look(-1);
  if (std::optional<Problem> cannot = hopeless(f)) {
    // Like status: with --json an object on standard output says why no
    // query was made.
    std::vector<Problem> problems = {*cannot};
    if (ctx.out.json()) {
      ctx.out.result("", {{"kind", "nodes"},
                          {"segment", false},
                          {"lock_present", f.lock.present},
                          {"problems", problems_json(problems)}});
    }
    ctx.out.error(cannot->text, {{"error", cannot->id}});
    return status_exit_code(problems);
  }
  auto count = splink::node_count();
  int rc = count ? RC_SUCCESS : rc_of(count.error());
  bool alive = f.service == Findings::Service::kAlive;
  std::vector<Problem> problems = problems_of(f);
  if (std::optional<Problem> stale = stale_lock(f.lock)) problems.push_back(*stale);
  Json object = {{"kind", "nodes"}, {"segment", true}};
  object.update(rc_json(rc));
  std::string text = std::string("SpCount query: ") + SplinkReturnCodeName(rc);
  if (count) {
    object["sp_count"] = *count;
    text = "SpCount " + std::to_string(*count) + " (" + SplinkReturnCodeName(rc) + ")";
  }
  text += alive ? "; relay service pid " + std::to_string(f.service_pid) + " alive"
                : "; relay service not running (ServicePid " + std::to_string(f.service_pid) + ")";
  object["service"] = {{"pid", f.service_pid}, {"alive", alive}};
  object["reset_in_progress"] = f.reset_in_progress != 0;
  object["lock_present"] = f.lock.present;
  object["problems"] = problems_json(problems);
  ctx.out.result(text, object, rc != RC_SUCCESS);
  for (const Problem& p : problems) ctx.out.error(p.text, {{"error", p.id}, {"fix", p.fix}});
  if (rc != RC_SUCCESS) return sptools::kExitLibraryError;
  return status_exit_code(problems);
}

}  // namespace splinkctl
