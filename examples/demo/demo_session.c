/*
 * A management program's session in plain C99 against libsplink: ask how
 * many SP nodes there are, open two of them, send each a command, show that
 * a second open of a node is refused, and close both handles. Exit status 0
 * when every call answered as expected, else 2 (splinkctl's status for a
 * library error).
 */
#include <stdio.h>
#include <string.h>

#include "splink.h"

static void print_bytes(const char *label, const unsigned char *bytes, int count) {
  int i;
  printf("  %s:", label);
  for (i = 0; i < count; ++i) printf(" %02x", bytes[i]);
  printf("\n");
}

/* Six header bytes, plus the command length in byte 1 and the data length in bytes 2 and 3, low
   byte first. The read_sensor request below gives 6 + 1 + 2 = 9. */
static int message_length(const unsigned char *message) {
  return 6 + message[1] + (message[2] | message[3] << 8);
}

static int send_command(int handle, const unsigned char *request, int length) {
  unsigned char buffer[1024];
  int rc;
  /* SystemDataIO leaves the reply in the buffer that held the request, so the constant request is
     copied to a local one first. */
  memset(buffer, 0, sizeof buffer);
  memcpy(buffer, request, (size_t)length);
  print_bytes("request", buffer, length);
  rc = SystemDataIO(handle, buffer, 0);
  printf("  SystemDataIO -> %s\n", SplinkReturnCodeName(rc));
  /* The length comes from the reply's own header, as it can differ from the request's. */
  if (rc == RC_SUCCESS) print_bytes("reply  ", buffer, message_length(buffer));
  return rc;
}

int main(void) {
  static const unsigned char get_version[] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01};
  static const unsigned char read_sensor[] = {0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x21, 0x05, 0x07};
  int nodes = 0, first = 0, second = 0, again = 0, failures = 0;
  int rc = OpenSPDriverNode(NULL, 1, 0, &nodes, 0);

  printf("node count query -> %s, %d node(s)\n", SplinkReturnCodeName(rc), nodes);
  rc = OpenSPDriverNode(&first, 1, 0, NULL, 0);
  printf("open node 0 -> %s, handle %d\n", SplinkReturnCodeName(rc), first);
  failures += rc != RC_SUCCESS;
  rc = OpenSPDriverNode(&second, 1, 1, NULL, 0);
  printf("open node 1 -> %s, handle %d\n", SplinkReturnCodeName(rc), second);
  failures += rc != RC_SUCCESS;
  rc = OpenSPDriverNode(&again, 1, 0, NULL, 0);
  printf("open node 0 again -> %s (one handle per node and process)\n", SplinkReturnCodeName(rc));
  failures += rc != RC_ALREADY_OPEN;

  printf("command to node 0:\n");
  failures += send_command(first, get_version, (int)sizeof get_version) != RC_SUCCESS;
  printf("command to node 1:\n");
  failures += send_command(second, read_sensor, (int)sizeof read_sensor) != RC_SUCCESS;

  rc = CloseSPDriver(first);
  printf("close handle %d -> %s\n", first, SplinkReturnCodeName(rc));
  failures += rc != RC_SUCCESS;
  rc = CloseSPDriver(second);
  printf("close handle %d -> %s\n", second, SplinkReturnCodeName(rc));
  failures += rc != RC_SUCCESS;
  return failures == 0 ? 0 : 2;
}
