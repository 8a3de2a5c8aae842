/*
 * Supports the stress tests with a time limit that ends a hung run, a simulator wrapper, failure
 * notes and builders for messages with known bytes. Events and canned replies depend only on the
 * node and a sequence number or length, so the receiving side can rebuild what it should see and
 * compare. Construct the Watchdog before the simulator and any child, because processes started
 * later inherit its process group. Simulator leaves its control paths in globals, where the signal
 * handler can reach them.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "common/hex.h"
#include "protocol/message.h"

namespace splink::stress {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

// True once this process leads its own group; otherwise kill(0, SIGKILL) would also hit whoever
// started the test.
bool g_own_group = false;
// The simulator's control directory and socket, removed when the watchdog
// ends the test (only async-signal-safe calls there).
char g_control_dir[64];
char g_control_socket[96];

void on_watchdog_alarm(int) {
  static const char kMessage[] = "watchdog: the test ran too long; ending it and its processes\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  // The socket goes first, since rmdir fails on a directory that is not empty. An empty string
  // means no simulator was recorded.
  if (g_control_socket[0]) unlink(g_control_socket);
  if (g_control_dir[0]) rmdir(g_control_dir);
  if (g_own_group) kill(0, SIGKILL);  // this process included
  _exit(3);
}

void remember_control_dir(const std::string& dir) {
  std::snprintf(g_control_dir, sizeof g_control_dir, "%s", dir.c_str());
  std::snprintf(g_control_socket, sizeof g_control_socket, "%s/control.sock", dir.c_str());
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) {
  // Without a group of its own the test could only end itself.
  g_own_group = setpgid(0, 0) == 0 && getpgrp() == getpid();
  signal(SIGALRM, on_watchdog_alarm);
  // A process has one alarm, so a second Watchdog would replace this limit, and a limit of 0 sets
  // none. Forked children do not inherit it.
  alarm(static_cast<unsigned>(limit.count()));
}

Watchdog::~Watchdog() {
  // Cancelled before the handler is withdrawn, because the default action of SIGALRM ends the
  // process.
  alarm(0);
  signal(SIGALRM, SIG_DFL);
}

// --- the simulator ---------------------------------------------------------

namespace {

std::vector<std::string> simulator_args(int nodes, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"--nodes", std::to_string(nodes)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

}  // namespace

Simulator::Simulator(int nodes, const std::vector<std::string>& extra_args)
    : support::SimProcess(simulator_args(nodes, extra_args)) {
  if (!control_dir().empty()) remember_control_dir(control_dir());
}

// --- child processes ----------------------------------------------------------

void FailureNotes::note(const char* format, ...) {
  // The atomic increment gives each writer its own slot. The count goes on past kKept, so it still
  // tells how many failures there were, though only the first kKept texts are stored.
  int index = count.fetch_add(1);
  if (index >= kKept) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text[index], sizeof text[index], format, args);
  va_end(args);
}

std::string FailureNotes::summary() const {
  std::string lines;
  for (int i = 0; i < std::min(count.load(), kKept); ++i) lines += std::string(text[i]) + "\n";
  return lines;
}

// --- requests and events ------------------------------------------------------

namespace {

constexpr unsigned char kRequestType = 1;
constexpr unsigned char kEventType = 3;
constexpr unsigned char kEventCommand = 0x07;
constexpr unsigned char kNoiseCommand = 0x09;
constexpr unsigned char kCannedCommand = 0xC0;
constexpr unsigned char kCannedReplyType = 0x81;
// Fills the buffer before an exchange, so that a byte nobody wrote, or one written past the reply,
// shows up.
constexpr unsigned char kMarker = 0x5A;
using protocol::kCommandLengthOffset;
using protocol::kDataLengthOffset;
using protocol::kStatusOffset;
using protocol::kTypeOffset;
constexpr size_t kHeader = protocol::kHeaderSize;
constexpr size_t kTagBytes = 4;

void put_u32(unsigned char* at, uint32_t value) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The header's fields at their offsets; Status and the reserved byte 0.
void put_header(Bytes& message, unsigned char type, size_t command, size_t data) {
  message[kTypeOffset] = type;
  message[kCommandLengthOffset] = static_cast<unsigned char>(command);
  message[kDataLengthOffset] = static_cast<unsigned char>(data & 0xFF);
  message[kDataLengthOffset + 1] = static_cast<unsigned char>(data >> 8);
  message[kStatusOffset] = 0;
  message[protocol::kReservedOffset] = 0;
}

uint32_t get_u32(const unsigned char* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The bytes as one word of hex digits, as the control channel reads them.
std::string hex_of(const Bytes& bytes) { return sptools::to_hex(bytes, ""); }

}  // namespace

Bytes make_request(std::mt19937& random, uint32_t tag, const RequestShape& shape) {
  int command = std::uniform_int_distribution<int>(1, shape.max_command)(random);
  int data = std::uniform_int_distribution<int>(kTagBytes, shape.max_data)(random);
  Bytes message(kHeader + command + data);
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned char& b : message) b = static_cast<unsigned char>(byte(random));
  put_header(message, kRequestType, static_cast<size_t>(command), static_cast<size_t>(data));
  // Never 0, because an echo carries Status 0: a request left untouched in the buffer then differs
  // from the expected reply.
  message[kStatusOffset] =
      static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random));
  put_u32(&message[kHeader + command], tag);
  return message;
}

Bytes echo_of(const Bytes& request) {
  Bytes reply = request;
  reply[kStatusOffset] = 0;
  return reply;
}

Bytes canned_request(int node, std::mt19937& random) {
  auto status = static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(random));
  Bytes request(kHeader + 2);
  put_header(request, kRequestType, 2, 0);
  request[kStatusOffset] = status;
  request[kHeader] = kCannedCommand;
  request[kHeader + 1] = static_cast<unsigned char>(node);
  return request;
}

Bytes canned_reply(int node, size_t length) {
  Bytes reply(length);
  // The length must be at least kHeader + 2, or this unsigned subtraction wraps.
  size_t data = length - kHeader - 2;
  put_header(reply, kCannedReplyType, 2, data);
  reply[kHeader] = kCannedCommand;
  reply[kHeader + 1] = static_cast<unsigned char>(node);
  for (size_t i = kHeader + 2; i < length; ++i) {
    // No data byte may equal the marker, or a missing write would go unnoticed. For node 0 and i =
    // 159, 1114 cut to a byte is 0x5A and becomes 0xA5.
    auto byte = static_cast<unsigned char>(i * 7 + node * 31 + 1);
    reply[i] = byte == kMarker ? static_cast<unsigned char>(~kMarker) : byte;
  }
  return reply;
}

std::string canned_command(int node, size_t length) {
  return "canned --node " + std::to_string(node) + " --command " +
         hex_of({kCannedCommand, static_cast<unsigned char>(node)}) + " --reply " +
         hex_of(canned_reply(node, length));
}

ExchangeResult exchange_expecting(int handle, int bufferKB, const Bytes& request,
                                  const Bytes& reply) {
  Bytes buffer(static_cast<size_t>(bufferKB) * 1024, kMarker);
  std::copy(request.begin(), request.end(), buffer.begin());
  ExchangeResult result;
  result.rc = SystemDataIO(handle, buffer.data(), 0);
  for (size_t i = 0; i < buffer.size(); ++i) {
    // Past the reply the marker must still stand. The bytes are compared whatever rc says, so
    // callers look at rc first.
    unsigned char expected = i < reply.size() ? reply[i] : kMarker;
    result.wrong_bytes += buffer[i] != expected;
  }
  return result;
}

Bytes make_event(int node, int seq) {
  // Five bytes hold the sequence number and the node, and 0 to 119 filler bytes follow. For seq 2
  // on node 1, 74 + 11 = 85 gives 90 data bytes.
  size_t data = 5 + static_cast<size_t>(seq * 37 + node * 11) % 120;
  Bytes event(kHeader + 1 + data);
  put_header(event, kEventType, 1, data);
  event[kHeader] = is_noise(seq) ? kNoiseCommand : kEventCommand;
  put_u32(&event[kHeader + 1], static_cast<uint32_t>(seq));
  event[kHeader + 5] = static_cast<unsigned char>(node);
  for (size_t i = kHeader + 6; i < event.size(); ++i) {
    event[i] = static_cast<unsigned char>(seq * 7 + node * 13 + i * 3);
  }
  return event;
}

std::string event_command(int node, const Bytes& event) {
  return "event --node " + std::to_string(node) + " " + hex_of(event);
}

int event_seq(const unsigned char* event) {
  // An event not shaped like make_event's output gives -1. Noise events pass, as the command byte
  // is not looked at.
  if (event[kTypeOffset] != kEventType || protocol::command_length(event) != 1 ||
      protocol::data_length(event) < 5)
    return -1;
  return static_cast<int>(get_u32(event + kHeader + 1));
}

int next_delivered_seq(int seq, bool filtering) {
  // Starts at seq + 1, so -1 begins the search at event 0. Without filtering the loop stops there;
  // with it, noise events are skipped.
  for (++seq; filtering && is_noise(seq); ++seq) {
  }
  return seq;
}

}  // namespace splink::stress
