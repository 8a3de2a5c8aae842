/*
 * A C99 program built against an installed splink through pkg-config. It
 * asks how many SP nodes there are, opens node 0, sends one message and
 * checks the echo the simulator answers with, and closes the handle.
 */
#include <splink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failed(const char *call, int rc) {
  fprintf(stderr, "consumer_c: %s returned %s (%d)\n", call, SplinkReturnCodeName(rc), rc);
  return 1;
}

int main(int argc, char **argv) {
  int expected_nodes = argc > 1 ? atoi(argv[1]) : 2;
  int sp_count = 0;
  int rc = OpenSPDriverNode(NULL, 1, 0, &sp_count, 0);
  if (rc != RC_SUCCESS) return failed("the node-count query", rc);
  if (sp_count != expected_nodes) {
    fprintf(stderr, "consumer_c: SpCount %d, expected %d\n", sp_count, expected_nodes);
    return 1;
  }

  int handle = 0;
  rc = OpenSPDriverNode(&handle, 4, 0, NULL, 0);
  if (rc != RC_SUCCESS) return failed("OpenSPDriverNode", rc);

  /* Type 1, CommandLength 2, DataLength 0, Status 0x7f, reserved; command 10 01. */
  static const unsigned char request[] = {0x01, 0x02, 0x00, 0x00, 0x7f, 0x00, 0x10, 0x01};
  /* The handle's 4 KB, and never less than the most the library writes. */
  unsigned char buffer[SPLINK_MAX_REPLY_LENGTH] = {0};
  memcpy(buffer, request, sizeof request);
  rc = SystemDataIO(handle, buffer, 0);
  int close_rc = CloseSPDriver(handle);
  if (rc != RC_SUCCESS) return failed("SystemDataIO", rc);
  if (close_rc != RC_SUCCESS) return failed("CloseSPDriver", close_rc);

  /* The simulator echoes the message with its Status byte set to 0. */
  unsigned char expected[sizeof request];
  memcpy(expected, request, sizeof request);
  expected[4] = 0;
  if (memcmp(buffer, expected, sizeof expected) != 0) {
    fprintf(stderr, "consumer_c: the reply is not the echo of the request\n");
    return 1;
  }
  printf("consumer_c: %s, SpCount %d, echo on handle %d\n", SplinkReturnCodeName(rc), sp_count,
         handle);
  return 0;
}
