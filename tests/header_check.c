/* The public header must compile as strict C99: this file fails the build
   otherwise, and its layout checks run again in C. */
#include "splink.h"

int splink_header_check(void) {
  SharedRegion *region = 0;
  return SplinkReturnCodeName(RC_SUCCESS)[0] + (region ? GetHandle(region) : 0);
}
