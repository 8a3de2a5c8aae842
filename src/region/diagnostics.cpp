// The diagnostics switch, next to the diagnostics it switches (diagnostics.h).
#include "region/diagnostics.h"

int debug = 0;
