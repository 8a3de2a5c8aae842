// The CLI decodes messages with the tools' shared helpers (common/message.h).
#ifndef SPLINKCTL_MESSAGE_H
#define SPLINKCTL_MESSAGE_H

#include "common/message.h"

namespace splinkctl {
using sptools::declared_length;
using sptools::decode_message;
using sptools::is_reset_event;
using sptools::kHeaderSize;
using sptools::kMaxRequestLength;
using sptools::MessageView;
using sptools::reset_code;
}  // namespace splinkctl

#endif
