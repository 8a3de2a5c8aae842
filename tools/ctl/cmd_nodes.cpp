// `nodes`: how many SP nodes the relay service has found. The query neither
// waits for the service nor takes the lock.
#include <splink.h>

#include "commands.h"
#include "format.h"

namespace splinkctl {

int run_nodes(Context& ctx) {
  int sp_count = 0;
  // A null handle selects the query; the buffer size is checked all the same.
  int rc = OpenSPDriverNode(nullptr, 1, 0, &sp_count, 0);
  Json object = {{"kind", "nodes"}};
  object.update(rc_json(rc));
  std::string text = std::string("SpCount query: ") + SplinkReturnCodeName(rc);
  if (rc == RC_SUCCESS) {
    object["sp_count"] = sp_count;
    text = "SpCount " + std::to_string(sp_count) + " (" + SplinkReturnCodeName(rc) + ")";
  }
  ctx.out.result(text, object);
  return rc == RC_SUCCESS ? kExitOk : kExitLibraryError;
}

}  // namespace splinkctl
