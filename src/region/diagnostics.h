// Diagnostics: optional ones appear only while `debug` is nonzero, read
// afresh at each message.
//
// The texts of every message are kept exactly as they stand, on purpose,
// odd spellings included ("OpenSpDriverNode()", "callers pid = %i. \n",
// "ValidateCaller() failed"): programs and operators match on them, and the
// unit tests pin each one, byte for byte.
#pragma once

#include "platform/platform.h"
#include "splink.h"

namespace splink {

inline bool debug_enabled() { return __atomic_load_n(&debug, __ATOMIC_RELAXED) != 0; }

}  // namespace splink

// Macros keep printf-style format checking on the quoted messages.
#define SPLINK_DEBUG_LOG(...)                                                     \
  do {                                                                            \
    if (::splink::debug_enabled()) ::splink::platform::log_critical(__VA_ARGS__); \
  } while (0)
#define SPLINK_DEBUG_PRINT(...)                                                   \
  do {                                                                            \
    if (::splink::debug_enabled()) ::splink::platform::print_stdout(__VA_ARGS__); \
  } while (0)
