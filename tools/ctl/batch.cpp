#include "batch.h"

namespace splinkctl {

BatchParse parse_batch(std::istream& in) {
  BatchParse result;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    HexParse hex = parse_hex(std::string_view(line));
    if (!hex.ok()) {
      result.messages.clear();
      result.error = "line " + std::to_string(number) + ": " + hex.error;
      return result;
    }
    if (!hex.bytes.empty()) result.messages.push_back({number, std::move(hex.bytes)});
  }
  if (in.bad()) result.error = "read error";
  return result;
}

}  // namespace splinkctl
