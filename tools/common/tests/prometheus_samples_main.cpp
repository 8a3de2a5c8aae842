// Writes each sample rendering to DIR/NAME.prom, for promtool to check.
#include <cstdio>
#include <fstream>

#include "prometheus_samples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  for (const auto& rendering : sptools::prom::samples::all_renderings()) {
    std::ofstream out(std::string(argv[1]) + "/" + rendering.name + ".prom");
    out << rendering.text;
    if (!out.flush()) return 1;
  }
  return 0;
}
