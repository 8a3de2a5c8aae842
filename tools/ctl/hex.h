// The CLI reads and prints hex in the tools' one notation (common/hex.h).
#ifndef SPLINKCTL_HEX_H
#define SPLINKCTL_HEX_H

#include "common/hex.h"

namespace splinkctl {
using sptools::Bytes;
using sptools::hex_dump;
using sptools::HexParse;
using sptools::parse_hex;
using sptools::to_hex;
}  // namespace splinkctl

#endif
