// The guard of every program that creates or changes the segment under the
// library's fixed key: it runs only inside the namespaces that
// tests/integration/in_private_namespace.sh makes, never in the host's.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace splink::support {

// True when this process's IPC namespace differs from the one the script
// started in (SPLINK_HOST_IPC_NS), so the segment under 0x44B4 is the run's
// own. The script's record is the reference: in the new PID namespace,
// /proc/1 is the script itself.
inline bool in_private_namespace() {
  const char* marker = std::getenv("SPLINK_PRIVATE_NAMESPACE");
  const char* host = std::getenv("SPLINK_HOST_IPC_NS");
  if (marker == nullptr || std::strcmp(marker, "1") != 0 || host == nullptr || *host == '\0') {
    return false;
  }
  char own[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/ns/ipc", own, sizeof own - 1);
  return length > 0 && std::strcmp(own, host) != 0;
}

// Prints why and exits with status 2 unless in_private_namespace().
inline void require_private_namespace(const char* program) {
  if (in_private_namespace()) return;
  std::fprintf(stderr,
               "%s: refusing to run in the host's IPC namespace (it would use the host's "
               "segment 0x44B4); run it through tests/integration/in_private_namespace.sh\n",
               program);
  std::exit(2);
}

}  // namespace splink::support
