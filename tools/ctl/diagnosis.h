// What a failed call means, in words, from what the CLI saw around it: the
// library reports five refusals by the SP as RC_TIMEOUT, like a relay service
// that never answers, although the cause and the cure differ.
#ifndef SPLINKCTL_DIAGNOSIS_H
#define SPLINKCTL_DIAGNOSIS_H

#include <cstdint>
#include <optional>
#include <string>

namespace splinkctl {

struct ExchangeOutcome {
  int rc = 0;
  std::int32_t reset_before = 0;            // ResetInProgress before the call
  std::int32_t reset_after = 0;             // and after it
  std::optional<std::int32_t> last_status;  // the handle's ExchangeStatus after the call
};

// "the SP refused 5 times (last status N); the library declared a reset;
// the relay service must clear it" when the call ended so; empty otherwise.
std::string explain_exchange(const ExchangeOutcome& outcome);

// While an exchange takes long: what the relay service last wrote to the
// handle's ExchangeStatus, when that was a failure the library retries
// ("the SP's last answer was status 22: busy, the library pauses 5 s and
// tries again"); empty for 0, -1 (nothing yet) and no value.
std::string attempt_note(std::optional<std::int32_t> exchange_status);

// The Status byte of a reply, as a failure: "the SP answered with Status
// 0x05"; empty for Status 0.
std::string reply_status_failure(std::uint8_t status);

}  // namespace splinkctl

#endif
