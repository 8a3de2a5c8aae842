// `nodes`: how many SP nodes the relay service has found. The query neither
// waits for the service nor takes the lock.
#include <splink.hpp>

#include "commands.h"
#include "format.h"
#include "node_report.h"

namespace splinkctl {

int run_nodes(Context& ctx) {
  auto count = splink::node_count();
  int rc = count ? RC_SUCCESS : rc_of(count.error());
  Json object = {{"kind", "nodes"}};
  object.update(rc_json(rc));
  std::string text = std::string("SpCount query: ") + SplinkReturnCodeName(rc);
  if (rc == RC_SUCCESS) {
    object["sp_count"] = *count;
    text = "SpCount " + std::to_string(*count) + " (" + SplinkReturnCodeName(rc) + ")";
  }
  ctx.out.result(text, object);
  return rc == RC_SUCCESS ? kExitOk : kExitLibraryError;
}

}  // namespace splinkctl
