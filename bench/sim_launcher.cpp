#include "sim_launcher.h"

#include <cstdio>
#include <cstdlib>

#include "common/hex.h"

namespace bench {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sprelay-sim: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace

Simulator::Simulator(const std::string& binary, int nodes)
    : process_({"--nodes", std::to_string(nodes)}, binary) {
  if (!process_.ready()) die(binary + " did not become ready: " + process_.ready_line());
}

std::string Simulator::command(const std::string& line) {
  splink::support::ControlReply reply = process_.command(line);
  if (!reply.ok) die("\"" + line + "\" answered \"" + reply.text + "\"");
  return reply.text;
}

std::string hex_bytes(const unsigned char* bytes, int count) {
  return sptools::to_hex({bytes, static_cast<size_t>(count)});
}

}  // namespace bench
