/*
 * Turns a snapshot of findings into a forecast: the waits a library call will sit in, their order
 * and length, and the likely causes. predict() goes through service, readiness, node, lock and
 * reply in that order and returns at the first obstacle that ends the call, so later ones go
 * unreported. The cause helpers return an empty string when they find nothing wrong, and add()
 * drops it. The text functions then format the result, with usual_wait() standing in when no wait
 * was foreseen. Nothing here reads the segment or the file system.
 */
#include "wait_model.h"

#include <cmath>
#include <cstdio>

namespace splinkctl {
namespace {

// The segment is judged before the pid, because service and service_pid mean nothing unless a
// segment was read.
std::string service_cause(const Findings& f) {
  switch (f.segment) {
    case Findings::Segment::kMissing:
      return "no relay-service segment exists: the relay service is not running (the library "
             "would create an empty segment and wait for a service to fill it)";
    case Findings::Segment::kUnusable:
      return "the relay-service segment cannot be read: " + f.segment_problem;
    case Findings::Segment::kPresent:
      break;
  }
  if (f.service == Findings::Service::kGone) {
    return "the relay service is not running: ServicePid " + std::to_string(f.service_pid) +
           " is not a live process";
  }
  if (f.service == Findings::Service::kNotAPid) {
    return "no relay service has set up the segment (ServicePid " + std::to_string(f.service_pid) +
           ")";
  }
  return {};
}

bool service_alive(const Findings& f) {
  return f.segment == Findings::Segment::kPresent && f.service == Findings::Service::kAlive;
}

// Tests SpCount before the reset, as readiness_cause() does, so that the wait and its cause name
// the same obstacle.
std::string readiness_what(const Findings& f) {
  if (f.segment != Findings::Segment::kPresent || f.sp_count == 0) {
    return "the relay service to report SPs (SpCount " + std::to_string(f.sp_count) + ")";
  }
  return "the reset in progress to end (ResetInProgress " + std::to_string(f.reset_in_progress) +
         ")";
}

std::string readiness_cause(const Findings& f) {
  if (f.segment != Findings::Segment::kPresent) return {};
  if (f.sp_count == 0) return "the relay service has found no SP (SpCount 0)";
  if (f.reset_in_progress != 0) {
    return "a reset is in progress (ResetInProgress " + std::to_string(f.reset_in_progress) +
           "): the relay service must clear it";
  }
  return {};
}

std::string node_cause(const Findings& f) {
  std::string node = "node " + std::to_string(f.node);
  if (!f.node_state) return node + " does not exist (nodes are 0 to 15)";
  if (*f.node_state == 0) {
    return node + " has no SP (State 0; SpCount is " + std::to_string(f.sp_count) + ")";
  }
  return node + " is not ready (State " + std::to_string(*f.node_state) + ")";
}

// Call only when lock_blocked() holds: once both directory checks pass, the text states that the
// lock file is present without testing lock_present.
std::string lock_cause(const Findings& f) {
  const std::string path = "/var/lock/subsys/sprelayd";
  if (!f.lock_dir_exists) return "the lock directory /var/lock/subsys does not exist";
  if (!f.lock_dir_writable) {
    return "the lock directory /var/lock/subsys is not writable by this user (the library "
           "creates " +
           path + " there; run as root?)";
  }
  std::string text = "the lock file " + path + " is present";
  if (!f.lock_holders) {
    // The pre-check does not look for holders: say what the age allows.
    return text + " (" + seconds_text(f.lock_age_seconds) +
           " old: another call holds it, or it was left behind; splinkctl status tells, "
           "splinkctl recover removes a stale one)";
  }
  // An empty list means a look found no holder, unlike nullopt above, which means nobody could
  // tell. Only the empty list justifies advising removal.
  if (f.lock_holders->empty()) {
    return text + " and no process holds it open: left behind by a process that ended (" +
           seconds_text(f.lock_age_seconds) + " old); remove it";
  }
  text += " (held by pid";
  for (int pid : *f.lock_holders) text += " " + std::to_string(pid);
  return text + ")";
}

void add(std::vector<std::string>& causes, const std::string& cause) {
  if (!cause.empty()) causes.push_back(cause);
}

// The node test each call makes once the region is ready.
void predict_node(Call call, const Findings& f, Prediction& p, bool& stops) {
  // State 1 alone counts as ready; a missing node_state fails the test too. Closing goes on to the
  // lock check whatever the State.
  bool node_ready = f.node_state && *f.node_state == 1;
  if (node_ready || call == Call::kClose) return;
  add(p.causes, node_cause(f));
  switch (call) {
    case Call::kOpen:
      // A node above 15 is refused at once; otherwise the node wait.
      if (f.node_state)
        p.waits.push_back(
            {"node " + std::to_string(f.node) + " to become ready", kOpenNodeBudgetS});
      // Set even after a wait was added: the forecast assumes nothing changes, so the node never
      // becomes ready and the lock is not reached.
      stops = true;
      return;
    case Call::kEvents:
      // Unlike the open, events waits only on a nonzero State. With State 0 or no such node it
      // gets a cause but no wait.
      if (f.node_state && *f.node_state != 0) {
        p.waits.push_back(
            {"node " + std::to_string(f.node) + " to become ready", kEventsNodeWaitS});
      }
      stops = true;
      return;
    default:
      stops = true;  // the exchange and the heartbeat refuse a node that is not ready at once
      return;
  }
}

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "OpenSPDriverNode";
    case Call::kExchange:
      return "SystemDataIO";
    case Call::kEvents:
      return "RegisterForEvents";
    case Call::kHeartbeat:
      return "RegisterForReverseHB";
    case Call::kClose:
      return "CloseSPDriver";
  }
  return "?";
}

std::string service_problem(const Findings& findings) { return service_cause(findings); }

double Prediction::most_seconds() const {
  double total = 0;
  for (const Wait& wait : waits) total += wait.seconds;
  return total;
}

Prediction predict(Call call, const Findings& f) {
  Prediction p;
  // Added before any wait is decided, so a cause can stand without one: with a ready segment,
  // ready node and free lock but a dead service, an open reports the cause and no wait.
  add(p.causes, service_cause(f));
  if (!f.ready()) {
    add(p.causes, readiness_cause(f));
    double budget = call == Call::kExchange ? kExchangeReadinessWaitS : kReadinessWaitS;
    p.waits.push_back({readiness_what(f), budget});
    return p;  // the call gives up at the end of the readiness wait
  }
  bool stops = false;
  predict_node(call, f, p, stops);
  if (stops) return p;
  if (f.lock_blocked()) {
    add(p.causes, lock_cause(f));
    p.waits.push_back({"the lock file /var/lock/subsys/sprelayd", kLockWaitS});
    return p;  // the call gives up when the lock cannot be taken
  }
  if (call == Call::kExchange && !service_alive(f)) {
    // Nobody answers the request: the library polls for the reply to the end,
    // holding the lock all the while.
    p.waits.push_back({"a reply from the relay service (holding the lock)", kReplyPollS});
  }
  return p;
}

std::string seconds_text(double seconds) {
  char text[32];
  if (seconds < 10 && std::floor(seconds) != seconds) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    // Rounds before splitting so that the seconds part stays below 60: 179.7 becomes 180 and
    // prints as "3 min 0 s", and 134 prints as "2 min 14 s".
    long whole = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  }
  return text;
}

std::string prediction_text(Call call, const Prediction& prediction) {
  std::string text = call_name(call);
  if (!prediction.will_wait()) return text + " will not wait";
  text += " will wait up to " + seconds_text(prediction.most_seconds()) + ": for ";
  for (size_t i = 0; i < prediction.waits.size(); ++i) {
    if (i > 0) text += ", then for ";
    text += prediction.waits[i].what + " (" + seconds_text(prediction.waits[i].seconds) + ")";
  }
  return text;
}

Wait usual_wait(Call call) {
  switch (call) {
    // No separate readiness term here: the open's readiness and node waits share one set of
    // pauses, which kOpenNodeBudgetS already covers.
    case Call::kOpen:
      return {"the relay service (readiness, node State, lock file)",
              kOpenNodeBudgetS + kLockWaitS};
    case Call::kExchange:
      return {"the reply (the library holds the lock until its poll ends)",
              kLockWaitS + kReplyPollS};
    case Call::kClose:
      return {"the relay service (readiness, lock file)", kReadinessWaitS + kLockWaitS};
    case Call::kEvents:
      return {"the relay service (readiness, node State, lock file)",
              kReadinessWaitS + kEventsNodeWaitS + kLockWaitS};
    case Call::kHeartbeat:
      return {"the relay service (readiness, lock file)", kReadinessWaitS + kLockWaitS};
  }
  return {};
}

std::string progress_line(Call call, const Prediction& predicted, double elapsed_s) {
  std::string text = std::string(call_name(call)) + ": waiting";
  // Works on a copy so that the fallback wait does not leak into the caller's prediction, where
  // will_wait() must stay false.
  Prediction prediction = predicted;
  if (!prediction.will_wait()) prediction.waits.push_back(usual_wait(call));
  double start = 0;
  for (const Wait& wait : prediction.waits) {
    // Finds the wait that elapsed_s falls in by adding up the earlier ones. With waits of 10 s and
    // 20 s, 12 s is past the first and below 30, so the second is named. Past the total, no wait
    // is named.
    if (elapsed_s < start + wait.seconds) {
      text += " for " + wait.what;
      break;
    }
    start += wait.seconds;
  }
  return text + "; " + seconds_text(std::floor(elapsed_s)) + " so far, at most " +
         seconds_text(prediction.most_seconds());
}

// The comparison is strict, so a wait equal to the limit is allowed. Without a limit nothing is
// refused, and the usual_wait() fallback does not count.
bool exceeds_wait_limit(const Prediction& prediction, std::optional<double> limit_s) {
  return limit_s && prediction.will_wait() && prediction.most_seconds() > *limit_s;
}

}  // namespace splinkctl
