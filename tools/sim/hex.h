// The simulator reads and prints hex in the tools' one notation
// (common/hex.h): control commands, the response file, logs and statistics.
#pragma once

#include "common/hex.h"

namespace sprelay {
using sptools::Bytes;
using sptools::HexParse;
using sptools::parse_hex;
using sptools::to_hex;
}  // namespace sprelay
