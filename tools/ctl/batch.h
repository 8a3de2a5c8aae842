// Batch files for `send --batch`: one message per line in the command-line
// hex notation; blank lines and '#' comments (whole or trailing) are skipped.
#ifndef SPLINKCTL_BATCH_H
#define SPLINKCTL_BATCH_H

#include <istream>
#include <string>
#include <vector>

#include "hex.h"

namespace splinkctl {

struct BatchMessage {
  int line = 0;  // 1-based line number in the file
  Bytes bytes;
};

struct BatchParse {
  std::vector<BatchMessage> messages;
  std::string error;  // empty on success; names the line otherwise
  bool ok() const { return error.empty(); }
};

// Reads the whole stream, so that a bad line is reported before anything is
// sent.
BatchParse parse_batch(std::istream& in);

}  // namespace splinkctl

#endif
