#include "diagnosis.h"

#include <splink.h>

#include <cstdio>

namespace splinkctl {

std::string explain_exchange(const ExchangeOutcome& outcome) {
  // The library sets ResetInProgress only after the fifth failed attempt; a
  // nonzero ExchangeStatus says the relay service answered each time.
  bool declared_here = outcome.reset_before == 0 && outcome.reset_after != 0;
  if (outcome.rc != RC_TIMEOUT || !declared_here || !outcome.last_status ||
      *outcome.last_status == 0 || *outcome.last_status == -1) {
    return {};
  }
  return "the SP refused 5 times (last status " + std::to_string(*outcome.last_status) +
         "); the library declared a reset; the relay service must clear it";
}

std::string attempt_note(std::optional<std::int32_t> exchange_status) {
  if (!exchange_status || *exchange_status == 0 || *exchange_status == -1) return {};
  std::string text = "the SP's last answer was status " + std::to_string(*exchange_status);
  if (*exchange_status == 21 || *exchange_status == 22) {
    return text + ": busy, the library pauses 5 s and tries again (5 attempts in all)";
  }
  return text + ": a failure, the library tries again (5 attempts in all)";
}

std::string reply_status_failure(std::uint8_t status) {
  if (status == 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "the SP answered with Status 0x%02x", status);
  return text;
}

}  // namespace splinkctl
