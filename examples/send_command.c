/*
 * send_command: opens a handle on one SP node, sends it one SP message and
 * prints the reply's bytes in hex.
 *
 *   send_command [NODE [TYPE COMMAND [DATA]]]
 *
 * NODE is 0 to 15 (default 0; others are left to the library to refuse). TYPE is one hex byte,
 * COMMAND and DATA are hex bytes, in pairs with or without spaces ("10 01" or "1001"). Without TYPE
 * and COMMAND the message is Type 01, command 10 01, no data.
 *
 * Exit status, as splinkctl's: 0 when every call succeeded, 1 for a usage
 * error, 2 when a library call failed.
 */
#define _POSIX_C_SOURCE 200809L /* sigaction and SA_RESTART in strict C99 */
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "splink.h"

enum {
  BUFFER_KB = 8,                  /* the buffer size promised to the open */
  BUFFER_SIZE = BUFFER_KB * 1024, /* what SystemDataIO may fill: at least its */
                                  /* SPLINK_MAX_REPLY_LENGTH, whatever the segment says */
  HEADER_SIZE = 6,                /* Type, CommandLength, DataLength (2), Status, reserved */
  MAX_MESSAGE = 4095,             /* largest request SystemDataIO sends */
  MAX_COMMAND = 255,              /* CommandLength is one byte */
  EXIT_USAGE = 1,                 /* splinkctl's exit statuses for the same cases */
  EXIT_CALL_FAILED = 2
};

/* What a caller should do about a failing return code. */
static const char *advice(int rc) {
  switch (rc) {
    case RC_TIMEOUT:
      return "the relay service is not running or not ready, or the lock stayed busy: "
             "start the service, then retry";
    case RC_OPEN_FAILED:
      return "the node does not exist, is not ready or no handle is free: "
             "check the node number, or retry once another program closed a handle";
    case RC_SYSTEM_ERROR:
      return "the shared segment is unusable or the relay service left data the library "
             "refuses: check the relay service";
    case RC_INVALID_BUFFER:
      return "the message or buffer is wrong, or the reply did not fit: fix the call";
    case RC_INVALID_HANDLE:
      return "the handle is not open in this process: open it again, do not retry as is";
    case RC_ALREADY_OPEN:
      return "this process already holds a handle on the node: use that one";
    case RC_CLOSE_FAILED:
      return "the relay service was not ready or the lock stayed busy: retry the close later";
    default:
      return "unexpected for this call";
  }
}

static int report(const char *call, int rc) {
  fprintf(stderr, "send_command: %s: %s (%s)\n", call, SplinkReturnCodeName(rc), advice(rc));
  return EXIT_CALL_FAILED;
}

static int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Parses hex byte pairs, spaces allowed between pairs. Returns the number of
   bytes written to `out`, or -1 for bad text or more than `room` bytes. */
static int parse_hex(const char *text, unsigned char *out, int room) {
  int count = 0;
  while (*text != '\0') {
    int high, low;
    if (*text == ' ') {
      ++text;
      continue;
    }
    high = hex_digit((unsigned char)text[0]);
    low = text[1] != '\0' ? hex_digit((unsigned char)text[1]) : -1;
    if (high < 0 || low < 0 || count == room) return -1;
    out[count++] = (unsigned char)(high << 4 | low);
    text += 2;
  }
  return count;
}

/* Any number is passed on: the open itself refuses a node it does not know. */
static int parse_node(const char *text, int *node) {
  char *end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value != (int)value) return 0;
  *node = (int)value;
  return 1;
}

/* Builds the SP message in `buffer`: header, then command and data bytes.
   Returns its length, or -1 when an argument is malformed or too long. */
static int build_message(unsigned char *buffer, const char *type, const char *command,
                         const char *data) {
  unsigned char type_byte;
  int command_length, data_length;
  if (parse_hex(type, &type_byte, 1) != 1) return -1;
  command_length = parse_hex(command, buffer + HEADER_SIZE, MAX_COMMAND);
  if (command_length < 0) return -1;
  data_length = parse_hex(data, buffer + HEADER_SIZE + command_length,
                          MAX_MESSAGE - HEADER_SIZE - command_length);
  if (data_length < 0) return -1;
  buffer[0] = type_byte;
  buffer[1] = (unsigned char)command_length;
  buffer[2] = (unsigned char)(data_length & 0xff); /* DataLength is little-endian */
  buffer[3] = (unsigned char)(data_length >> 8);
  buffer[4] = 0; /* Status: set by the SP in the reply */
  buffer[5] = 0; /* reserved */
  return HEADER_SIZE + command_length + data_length;
}

/* Length of the message in `buffer` as its header tells, at most `limit`. */
static int message_length(const unsigned char *buffer, int limit) {
  int length = HEADER_SIZE + buffer[1] + (buffer[2] | buffer[3] << 8);
  return length < limit ? length : limit;
}

static void print_bytes(const char *label, const unsigned char *bytes, int count) {
  int i;
  printf("%s:", label);
  for (i = 0; i < count; ++i) printf(" %02x", bytes[i]);
  printf("\n");
}

/* SIGUSR1 is how a library call wakes the relay service. The segment is
   world-writable, so any local user can name this program as the service, and
   SIGUSR1's default action would end it, perhaps while it holds the lock file.
   A handler that does nothing takes it unless the program already handles it
   (C cannot use the C++ layer's splink::ignore_service_wakeups(), which does
   the same). A handler, not SIG_IGN: exec resets it, so a program started
   from here gets SIGUSR1 at its default action, where SIG_IGN is inherited. */
static void pass_over_wakeup(int number) { (void)number; }

static void ignore_service_wakeups(void) {
  struct sigaction current, pass_over;
  if (sigaction(SIGUSR1, NULL, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
  memset(&pass_over, 0, sizeof pass_over);
  pass_over.sa_handler = pass_over_wakeup;
  pass_over.sa_flags = SA_RESTART;
  sigemptyset(&pass_over.sa_mask);
  sigaction(SIGUSR1, &pass_over, NULL);
}

/* The open waits up to 45 s for the relay service to report itself ready,
   silently: said first when the node-count query, which never waits, finds
   no SP node (no relay service, or one that has not filled the segment). */
static void say_if_the_open_waits(void) {
  int nodes = 0;
  if (OpenSPDriverNode(NULL, BUFFER_KB, 0, &nodes, 0) == RC_SUCCESS && nodes == 0)
    fprintf(stderr, "send_command: no relay service ready (no SP node): waiting up to 45 s\n");
}

static int usage(void) {
  fprintf(stderr,
          "usage: send_command [NODE [TYPE COMMAND [DATA]]]\n"
          "  NODE 0 to 15; TYPE one hex byte; COMMAND, DATA hex bytes\n");
  return EXIT_USAGE;
}

/* Sends the message in `buffer` and prints the reply; 0 or an exit status. */
static int exchange(int handle, unsigned char *buffer, int length) {
  int rc;
  print_bytes("request", buffer, length);
  rc = SystemDataIO(handle, buffer, 0);
  if (rc != RC_SUCCESS) return report("SystemDataIO", rc);
  print_bytes("reply", buffer, message_length(buffer, BUFFER_SIZE));
  return 0;
}

int main(int argc, char **argv) {
  static unsigned char buffer[BUFFER_SIZE]; /* at least BUFFER_KB KB, as promised */
  int node = 0, handle = 0, length, rc, status;

  if (argc > 5 || argc == 3) return usage();
  if (argc > 1 && !parse_node(argv[1], &node)) return usage();
  length = build_message(buffer, argc > 2 ? argv[2] : "01", argc > 3 ? argv[3] : "1001",
                         argc > 4 ? argv[4] : "");
  if (length < 0) return usage();
  ignore_service_wakeups();

  /* Blocks while the relay service is not ready (up to 45 s), and at worst
     about 134 s in all: a node that is slow to become ready, then a busy lock. */
  say_if_the_open_waits();
  rc = OpenSPDriverNode(&handle, BUFFER_KB, node, NULL, 0);
  if (rc != RC_SUCCESS) return report("OpenSPDriverNode", rc);
  printf("node %d, handle %d\n", node, handle);

  status = exchange(handle, buffer, length);
  fflush(stdout);

  /* Close even after a failed exchange: the handle belongs to the relay
     service's table, not to this process, and stays taken until closed. */
  rc = CloseSPDriver(handle);
  if (rc != RC_SUCCESS) status = report("CloseSPDriver", rc);
  return status;
}
