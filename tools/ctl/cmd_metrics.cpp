// `metrics`: status's read-only look (it never locks and never creates the
// segment) in the Prometheus text format, on standard output or replaced
// atomically in --output FILE for node exporter's textfile collector. The
// problems the look finds are in the metrics, not in the exit status: the
// run did its work when the metrics were written.
#include <cstring>

#include "commands.h"
#include "metrics.h"
#include "output.h"

namespace splinkctl {

int run_metrics(Context& ctx, const MetricsOptions& options) {
  if (ctx.out.json()) {
    ctx.out.error("metrics prints the Prometheus text format; --json does not apply",
                  {{"error", "usage"}});
    return sptools::kExitUsage;
  }
  const auto started = SteadyClock::now();
  StatusLook look = take_status_look();
  const double took = std::chrono::duration<double>(SteadyClock::now() - started).count();
  const double now = std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
  const std::string file = options.output.empty() ? "-" : file_name_of(options.output);
  std::string text =
      sptools::prom::render_status_metrics(status_metrics(look, took), {"status", file, now});
  if (options.output.empty()) {
    text.pop_back();  // result() ends the line
    ctx.out.result(text, Json::object());
    return sptools::kExitOk;
  }
  sptools::prom::WriteResult written = sptools::prom::write_file_atomically(options.output, text);
  if (!written.ok()) {
    ctx.out.error("writing the metrics to " + options.output + " failed: " + written.step + ": " +
                      std::strerror(written.error) + " (errno " + std::to_string(written.error) +
                      "); the file is left as it was",
                  {{"error", "output_failed"}, {"call", written.step}, {"errno", written.error}});
    return sptools::kExitOutputFailed;
  }
  return sptools::kExitOk;
}

}  // namespace splinkctl
