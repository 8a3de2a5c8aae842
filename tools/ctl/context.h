// What every subcommand works with.
#ifndef SPLINKCTL_CONTEXT_H
#define SPLINKCTL_CONTEXT_H

#include <optional>
#include <set>
#include <string>

#include "interrupts.h"
#include "output.h"

namespace splinkctl {

struct Context {
  Output& out;
  Wakeup& wakeup;
  Interrupts& interrupts;
  // --wait-limit: refuse a call the pre-check shows would wait longer.
  std::optional<double> wait_limit = std::nullopt;
  // --wait-anyway: make a call the pre-check shows hopeless all the same.
  bool wait_anyway = false;
  // The problems this command has told already: each is told once, however
  // many of its calls meet it.
  std::set<std::string> told = {};
};

}  // namespace splinkctl

#endif
