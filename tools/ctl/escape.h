// splinkctl escapes echoed text with the tools' one escaping (common/escape.h).
#ifndef SPLINKCTL_ESCAPE_H
#define SPLINKCTL_ESCAPE_H

#include "common/escape.h"

namespace splinkctl {
using sptools::escape_text;
}  // namespace splinkctl

#endif
