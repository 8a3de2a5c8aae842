// How long a library call will wait, from what a pre-check found in the
// segment and the file system: the library's own waits (readiness, node
// State, lock file, reply poll) with their fixed budgets, so that the CLI can
// say up front what is wrong and how long the call will take, print
// progress while it waits, and refuse a call that would wait too long.
#ifndef SPLINKCTL_WAIT_MODEL_H
#define SPLINKCTL_WAIT_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/budgets.h"

namespace splinkctl {

// What a look at the segment and the lock file found. Every segment word is
// outside input: it is only compared and printed here.
struct Findings {
  enum class Segment { kMissing, kUnusable, kPresent };
  enum class Service { kAlive, kGone, kNotAPid };
  Segment segment = Segment::kMissing;
  std::string segment_problem;  // for kUnusable
  Service service = Service::kNotAPid;
  std::int32_t service_pid = 0;
  std::int32_t sp_count = 0;
  std::int32_t reset_in_progress = 0;
  std::optional<std::int32_t> node_state;  // the node asked about, when it is 0..15
  int node = -1;
  bool lock_present = false;
  std::optional<std::vector<int>> lock_holders;  // nullopt: could not tell
  double lock_age_seconds = 0;
  bool lock_dir_exists = true;
  bool lock_dir_writable = true;

  bool ready() const {
    return segment == Segment::kPresent && sp_count != 0 && reset_in_progress == 0;
  }
  // The library cannot take the lock while this holds: 45 tries, 44 s.
  bool lock_blocked() const { return lock_present || !lock_dir_exists || !lock_dir_writable; }
};

// The library calls the CLI makes that wait.
enum class Call { kOpen, kExchange, kEvents, kHeartbeat, kClose };
const char* call_name(Call call);

// The library's fixed budgets, in seconds.
namespace budget = splink::protocol;
inline constexpr double kReadinessWaitS = budget::kReadinessWaitSeconds;
inline constexpr double kExchangeReadinessWaitS =
    budget::kExchangeReadinessRounds * budget::kWaitPauseSeconds;
// The open: readiness and node share 45 pauses, a node pause being the longer.
inline constexpr double kOpenNodeBudgetS = budget::kReadinessPauses * budget::kOpenNodePauseSeconds;
inline constexpr double kEventsNodeWaitS = budget::kEventNodePauses * budget::kWaitPauseSeconds;
inline constexpr double kLockWaitS = budget::kLockWaitSeconds;
inline constexpr double kReplyPollS = budget::kReplyPollSeconds;

// One wait the call will sit in if nothing changes.
struct Wait {
  std::string what;  // "the relay service to report SPs (SpCount 0)"
  double seconds = 0;
};

struct Prediction {
  std::vector<Wait> waits;          // in the order the call meets them
  std::vector<std::string> causes;  // the likely causes, in plain words
  double most_seconds() const;      // the sum of the waits
  bool will_wait() const { return !waits.empty(); }
};

// The waits and likely causes for `call` given `findings`. Without a wait
// the causes may still say why the call will fail at once.
Prediction predict(Call call, const Findings& findings);

// "OpenSPDriverNode will wait up to 45 s: for the relay service to ..."
std::string prediction_text(Call call, const Prediction& prediction);

// The progress line shown while a call runs longer than a couple of seconds:
// "OpenSPDriverNode: waiting for ...; 12 s so far, at most 45 s".
std::string progress_line(Call call, const Prediction& prediction, double elapsed_s);

// What a call waits for, and the most it waits, when the pre-check foresaw
// no wait but the call takes long all the same (the service stopped
// answering, another process holds the lock): one attempt's reply poll for
// the exchange, the readiness, node and lock budgets for the open.
Wait usual_wait(Call call);

// What is wrong with the relay service itself (no segment, ServicePid not a
// live process), or empty: checked again while a call waits, since a
// service that dies mid-exchange leaves the library polling to the end.
std::string service_problem(const Findings& findings);

// Whether --wait-limit refuses the call: it will wait, and the wait the
// findings predict is longer than the limit.
bool exceeds_wait_limit(const Prediction& prediction, std::optional<double> limit_s);

// "45 s", "1.5 s", "2 min 14 s".
std::string seconds_text(double seconds);

}  // namespace splinkctl

#endif
