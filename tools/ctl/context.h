// What every subcommand works with.
#ifndef SPLINKCTL_CONTEXT_H
#define SPLINKCTL_CONTEXT_H

#include "interrupts.h"
#include "output.h"

namespace splinkctl {

struct Context {
  Output& out;
  Wakeup& wakeup;
  Interrupts& interrupts;
};

}  // namespace splinkctl

#endif
