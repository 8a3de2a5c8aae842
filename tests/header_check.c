/* The public header must compile as strict C99 and as strict C++98: this
   file fails the build otherwise (it is also compiled as C++98), and its
   layout checks run again in both. */
#include "splink.h"

int splink_header_check(void) {
  SharedRegion *region = 0;
  return SplinkReturnCodeName(RC_SUCCESS)[0] + (region ? GetHandle(region) : 0);
}
