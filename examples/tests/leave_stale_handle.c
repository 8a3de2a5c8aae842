/*
 * Test helper: plays an earlier owner that closes its handle with an event
 * withdrawal never reported and a failed heartbeat's mark still set, the
 * state a later owner of the same handle number inherits.
 *
 * The simulator must have a reset event pending for node 0 (so the first
 * RegisterForEvents returns at once) and force a nonzero Status into the
 * next reply (so the heartbeat fails at once). Exit status 0 when every call
 * answered as expected.
 */
#include <stdio.h>

#include "splink.h"

static int expect(const char *call, int rc, int wanted) {
  if (rc == wanted) return 0;
  fprintf(stderr, "leave_stale_handle: %s: %s, expected %s\n", call, SplinkReturnCodeName(rc),
          SplinkReturnCodeName(wanted));
  return 1;
}

int main(void) {
  unsigned char event[1024];
  int handle = 0, failures = 0;
  if (expect("OpenSPDriverNode", OpenSPDriverNode(&handle, 1, 0, NULL, 0), RC_SUCCESS)) return 1;
  failures += expect("RegisterForEvents", RegisterForEvents(handle, event, 0, NULL), RC_SUCCESS);
  failures += expect("DeregisterForEvents", DeregisterForEvents(handle), RC_SUCCESS);
  failures += expect("RegisterForReverseHB", RegisterForReverseHB(handle), RC_HB_FAILED);
  failures += expect("CloseSPDriver", CloseSPDriver(handle), RC_SUCCESS);
  printf("left handle %d behind\n", handle);
  return failures == 0 ? 0 : 1;
}
