/*
 * Executes the simulator's text commands: run_command parses a line, finds its row in kCommands
 * and calls that row's function, which changes SimState and returns the answer. Fault commands arm
 * or disarm a fault on one node, and others write words in the shared region, post events or
 * report counters. Handlers check their arguments before they change anything and throw
 * CommandError on bad input, which run_command turns into an error answer. The same table feeds
 * the help text.
 */
#include "control_commands.h"

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "command_args.h"
#include "events.h"
#include "log.h"
#include "protocol/relay_side.h"
#include "responses.h"

namespace sprelay {

using sptools::load;
using sptools::store;

namespace {

using std::chrono::milliseconds;

// One hour. Values up to 3600000 fit an int, so the handlers can narrow a checked number without
// loss.
constexpr long long kMaxMilliseconds = 3600 * 1000;

ControlAnswer ok(std::string text = {}) { return {true, std::move(text)}; }

// Gives "every request" for kEveryRequest, "the next 1 request" for 1 and "the next 3 requests"
// for 3. The sentinel has to be tested first, or it would be printed as a number.
std::string requests_phrase(int count) {
  if (count == kEveryRequest) return "every request";
  return "the next " + std::to_string(count) + (count == 1 ? " request" : " requests");
}

std::string node_prefix(int node) { return "node " + std::to_string(node) + ": "; }

// The range check comes before the cast, so a value that does not fit is refused rather than
// wrapped.
int32_t int32_option(const CommandArgs& args, const char* option) {
  return static_cast<int32_t>(args.integer(option, INT32_MIN, INT32_MAX));
}

template <typename T>
ControlAnswer disarm(Armed<T>& fault, int node, const char* what) {
  // Handlers call this before reading their other options, so "off" works without a value such as
  // --status, which arming requires.
  fault.disarm();
  return ok(node_prefix(node) + what + " off");
}

// --- faults on the command exchange ---------------------------------------

ControlAnswer fail_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "status"}, 1);
  int node = args.node();
  Armed<int32_t>& fault = sim.nodes[node].faults.fail;
  if (args.word_is("off")) return disarm(fault, node, "fail");
  int32_t status = int32_option(args, "status");
  // Without --count, fail hits one request, as do late and twice. The delay, silent, length and
  // reply-status faults default to every request. All options are read before arm, so a bad count
  // leaves the earlier fault in place.
  int count = args.count(1);
  fault.arm(status, count);
  return ok(node_prefix(node) + requests_phrase(count) + " fail with status " +
            std::to_string(status));
}

ControlAnswer delay_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "ms"}, 1);
  int node = args.node();
  Armed<int>& fault = sim.nodes[node].faults.delay_ms;
  if (args.word_is("off")) return disarm(fault, node, "delay");
  int ms = static_cast<int>(args.integer("ms", 0, kMaxMilliseconds));
  int count = args.count(kEveryRequest);
  // A delay of 0 ms is armed with a count of 0, whatever --count says. The late command differs
  // here: it passes its count on even for 0 ms.
  fault.arm(ms, ms == 0 ? 0 : count);
  return ok(node_prefix(node) + requests_phrase(count) + " answered after " + std::to_string(ms) +
            " ms");
}

ControlAnswer late_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "ms"}, 1);
  int node = args.node();
  Armed<int>& fault = sim.nodes[node].faults.late_ms;
  if (args.word_is("off")) return disarm(fault, node, "late");
  int ms = static_cast<int>(args.integer("ms", 0, kMaxMilliseconds));
  int count = args.count(1);
  fault.arm(ms, count);
  return ok(node_prefix(node) + requests_phrase(count) + " answered late, after " +
            std::to_string(ms) + " ms");
}

ControlAnswer silent_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count"}, 1);
  int node = args.node();
  Armed<bool>& fault = sim.nodes[node].faults.silent;
  if (args.word_is("off")) return disarm(fault, node, "silent");
  // There is no value option that would be missed here, so the word "on" is demanded explicitly. A
  // bare "silent" is an error instead of muting the node.
  if (!args.word_is("on")) throw CommandError("silent: say on or off");
  int count = args.count(kEveryRequest);
  // The armed value is always true; how long the silence lasts is carried by the count alone.
  fault.arm(true, count);
  return ok(node_prefix(node) + requests_phrase(count) + " left unanswered");
}

ControlAnswer length_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "value"}, 1);
  int node = args.node();
  Armed<int32_t>& fault = sim.nodes[node].faults.length;
  if (args.word_is("off")) return disarm(fault, node, "length");
  // The whole int32 range is allowed, negative lengths included, so a client can be shown a
  // FrameLength that does not match the frame.
  int32_t length = int32_option(args, "value");
  int count = args.count(kEveryRequest);
  fault.arm(length, count);
  return ok(node_prefix(node) + requests_phrase(count) + " answered with FrameLength " +
            std::to_string(length));
}

ControlAnswer reply_status_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "value"}, 1);
  int node = args.node();
  Armed<uint8_t>& fault = sim.nodes[node].faults.reply_status;
  if (args.word_is("off")) return disarm(fault, node, "reply-status");
  auto value = static_cast<uint8_t>(args.integer("value", 0, 255));
  int count = args.count(kEveryRequest);
  fault.arm(value, count);
  return ok(node_prefix(node) + requests_phrase(count) + " answered with Status byte " +
            std::to_string(value));
}

ControlAnswer twice_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "count", "gap-ms"}, 1);
  int node = args.node();
  Armed<int>& fault = sim.nodes[node].faults.twice_gap_ms;
  if (args.word_is("off")) return disarm(fault, node, "twice");
  // The gap is optional and defaults to 50 ms; 0 is accepted too.
  int gap = static_cast<int>(args.integer_or("gap-ms", 0, kMaxMilliseconds, 50));
  int count = args.count(1);
  fault.arm(gap, count);
  return ok(node_prefix(node) + requests_phrase(count) + " answered twice, " + std::to_string(gap) +
            " ms apart");
}

ControlAnswer clear_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node"}, 0);
  int node = args.node();
  // Clears the faults of this one node only. Canned replies are held in the node's model and State
  // in the shared region, so this call on the faults does not name either.
  sim.nodes[node].faults.clear();
  return ok(node_prefix(node) + "all faults off");
}

ControlAnswer canned_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "command", "reply", "status"}, 0);
  CannedReply canned;
  canned.command = args.hex_option("command");
  canned.reply = args.hex_option("reply");
  // Checked before the first add_canned, so an oversized reply is not added to some nodes and
  // refused for others.
  if (canned.reply.size() > SPLINK_MAX_REPLY_LENGTH) throw CommandError("canned: reply too long");
  // The same range as a response file's "status".
  canned.status =
      static_cast<int32_t>(args.integer_or("status", kMinCannedStatus, kMaxCannedStatus, 0));
  // Here a missing --node means every node, while elsewhere in these commands it means node 0.
  // That is why has is asked before args.node(), which would quietly return 0.
  if (args.has("node")) {
    sim.nodes[args.node()].model.add_canned(canned);
    return ok(node_prefix(args.node()) + "canned reply for " + sptools::to_hex(canned.command));
  }
  for (NodeSim& node : sim.nodes) node.model.add_canned(canned);
  return ok("every node: canned reply for " + sptools::to_hex(canned.command));
}

// --- readiness words ------------------------------------------------------

ControlAnswer state_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "value"}, 0);
  int node = args.node();
  int32_t state = int32_option(args, "value");
  // Writes the word straight into the shared region, with no check that the state has a meaning,
  // so unusual values can be tried on clients.
  store(sim.region().Nodes[node].State, state);
  return ok(node_prefix(node) + "State " + std::to_string(state));
}

ControlAnswer spcount_command(SimState& sim, const CommandArgs& args) {
  args.expect({"value"}, 0);
  int32_t count = int32_option(args, "value");
  store(sim.region().SpCount, count);
  return ok("SpCount " + std::to_string(count));
}

ControlAnswer reset_command(SimState& sim, const CommandArgs& args) {
  args.expect({"seconds", "ms"}, 1);
  if (args.word_is("off")) {
    end_reset(sim);
    return ok("ResetInProgress 0");
  }
  // If both options are given, --ms wins and --seconds is not even parsed. Seconds are limited to
  // 3600 before the multiplication, so "--seconds 2" gives 2000 ms and the largest value gives the
  // same hour as --ms. With neither option, the error asks for --seconds.
  long long ms = args.has("ms") ? args.integer("ms", 1, kMaxMilliseconds)
                                : args.integer("seconds", 1, kMaxMilliseconds / 1000) * 1000;
  declare_reset(sim, milliseconds(ms));
  return ok("ResetInProgress 1 for " + std::to_string(ms) + " ms");
}

ControlAnswer reset_autoclear_command(SimState& sim, const CommandArgs& args) {
  args.expect({"ms"}, 1);
  if (args.word_is("off")) {
    // nullopt switches the automatic clearing off, which is different from 0 ms, a valid delay.
    set_reset_autoclear(sim, std::nullopt);
    return ok("resets declared by clients stay");
  }
  long long ms = args.integer("ms", 0, kMaxMilliseconds);
  set_reset_autoclear(sim, milliseconds(ms));
  return ok("resets declared by clients cleared after " + std::to_string(ms) + " ms");
}

// --- events ---------------------------------------------------------------

sptools::Bytes event_message(const CommandArgs& args) {
  sptools::Bytes message = args.hex_words();
  // Shared by event and stream. The word limit given to expect does not replace this check: it
  // counts words, not bytes, and lets an empty list through.
  if (message.empty() || message.size() > kMaxEventBytes) {
    throw CommandError(args.name() + ": an event is 1 to 256 bytes");
  }
  return message;
}

ControlAnswer event_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node"}, kMaxEventBytes);
  int node = args.node();
  // event_message runs before post_event is entered, so a malformed message throws without
  // posting. The index in the answer is read after the post.
  post_event(sim, node, event_message(args));
  return ok(node_prefix(node) + "event posted, EventWriteIndex " +
            std::to_string(load(sim.region().Nodes[node].EventWriteIndex)));
}

ControlAnswer reset_event_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "code"}, 0);
  int node = args.node();
  int32_t code = int32_option(args, "code");
  post_reset_event(sim, node, code);
  return ok(node_prefix(node) + "reset event code " + std::to_string(code));
}

ControlAnswer stream_command(SimState& sim, const CommandArgs& args) {
  args.expect({"node", "period-ms"}, kMaxEventBytes);
  int node = args.node();
  // Must come before the message is parsed, because "off" would otherwise be read as hex and
  // refused.
  if (args.word_is("off")) {
    stop_stream(sim, node);
    return ok(node_prefix(node) + "stream off");
  }
  // The lower limit of 10 ms allows at most about 100 events a second. Both the period and the
  // message are checked before start_stream, so a bad command does not reach a stream already
  // running.
  long long period = args.integer("period-ms", 10, kMaxMilliseconds);
  start_stream(sim, node, milliseconds(period), event_message(args));
  return ok(node_prefix(node) + "an event every " + std::to_string(period) + " ms");
}

// --- the simulator itself -------------------------------------------------

template <typename Field>
nlohmann::json per_node(const SimState& sim, Field field) {
  nlohmann::json values = nlohmann::json::array();
  // Keeps the order of sim.nodes, so the position in each JSON array is the node number.
  for (const NodeSim& node : sim.nodes) values.push_back(field(node.stats));
  return values;
}

ControlAnswer stats_command(SimState& sim, const CommandArgs& args) {
  args.expect({}, 0);
  nlohmann::json stats = {
      {"sp_count", load(sim.region().SpCount)},
      {"reset_in_progress", load(sim.region().ResetInProgress)},
      {"requests", per_node(sim, [](const NodeStats& s) { return s.requests; })},
      {"heartbeats", per_node(sim, [](const NodeStats& s) { return s.heartbeats; })},
      {"bad_frames", per_node(sim, [](const NodeStats& s) { return s.bad_frames; })},
      {"answers", per_node(sim, [](const NodeStats& s) { return s.answers; })},
      {"events_posted", per_node(sim, [](const NodeStats& s) { return s.events_posted; })},
      {"last_frame", per_node(sim, [](const NodeStats& s) { return s.last_frame; })},
      {"reset_events_posted", sim.reset_events_posted},
      {"requests_without_node", sim.requests_without_node},
  };
  // dump without an indent writes everything on one line, which the answer format needs, as line()
  // ends an answer with a newline.
  return ok(stats.dump());
}

ControlAnswer ping_command(SimState&, const CommandArgs& args) {
  args.expect({}, 0);
  return ok("pong");
}

ControlAnswer quit_command(SimState& sim, const CommandArgs& args) {
  args.expect({}, 0);
  // Only raises a flag; the answer is still returned to the caller like that of other commands.
  sim.stop_requested = true;
  return ok("bye");
}

// Skips expect, so help also answers when extra words or options follow it.
ControlAnswer help_command(SimState&, const CommandArgs&) { return ok(command_summary()); }

struct CommandSpec {
  const char* name;
  const char* usage;
  ControlAnswer (*run)(SimState&, const CommandArgs&);
};

// A new command needs a handler and one row here. Names must be unique because the lookup takes
// the first match, and the order of the rows is the order in the help text.
constexpr CommandSpec kCommands[] = {
    {"fail", "fail [--node N] --status S [--count C|all] | fail [--node N] off", fail_command},
    {"delay", "delay [--node N] --ms D [--count C|all] | delay [--node N] off", delay_command},
    {"late", "late [--node N] --ms D [--count C|all] | late [--node N] off", late_command},
    {"silent", "silent [--node N] on [--count C|all] | silent [--node N] off", silent_command},
    {"length", "length [--node N] --value L [--count C|all] | length [--node N] off",
     length_command},
    {"reply-status",
     "reply-status [--node N] --value B [--count C|all] | reply-status [--node N] off",
     reply_status_command},
    {"twice", "twice [--node N] [--gap-ms G] [--count C|all] | twice [--node N] off",
     twice_command},
    {"clear", "clear [--node N]", clear_command},
    {"canned", "canned [--node N] --command HEX --reply HEX [--status S]", canned_command},
    {"state", "state [--node N] --value V", state_command},
    {"spcount", "spcount --value N", spcount_command},
    {"reset", "reset --seconds T | reset --ms T | reset off", reset_command},
    {"reset-autoclear", "reset-autoclear --ms M | reset-autoclear off", reset_autoclear_command},
    {"event", "event [--node N] HEX...", event_command},
    {"reset-event", "reset-event [--node N] --code C", reset_event_command},
    {"stream", "stream [--node N] --period-ms P HEX... | stream [--node N] off", stream_command},
    {"stats", "stats", stats_command},
    {"ping", "ping", ping_command},
    {"quit", "quit", quit_command},
    {"help", "help", help_command},
};

}  // namespace

std::string ControlAnswer::line() const {
  // Inside this member, ok is the answer's flag, which hides the helper function of the same name.
  // A successful ping becomes "ok pong" and a newline; an empty text leaves no trailing blank.
  std::string out = ok ? "ok" : "error";
  if (!text.empty()) out += " " + text;
  return out + "\n";
}

std::string command_summary() {
  std::string summary;
  for (const CommandSpec& command : kCommands) {
    // Usages are joined with "; " rather than newlines so that the help answer stays a single
    // line.
    if (!summary.empty()) summary += "; ";
    summary += command.usage;
  }
  return summary;
}

ControlAnswer run_command(SimState& sim, std::string_view line) {
  try {
    // Parsing sits inside the try block because the constructor itself throws on an empty line, a
    // missing value or a repeated option. Exceptions other than CommandError pass through to the
    // caller.
    CommandArgs args(line);
    for (const CommandSpec& command : kCommands) {
      if (args.name() != command.name) continue;
      ControlAnswer answer = command.run(sim, args);
      // The view need not end in a zero byte, so it is copied into a string for %s. Commands that
      // throw or are unknown do not get this log line.
      log_at(2, "control: %s -> %s", std::string(line).c_str(), answer.text.c_str());
      return answer;
    }
    return {false, "unknown command \"" + args.name() + "\" (try help)"};
  } catch (const CommandError& error) {
    return {false, error.what()};
  }
}

}  // namespace sprelay
