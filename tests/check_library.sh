#!/usr/bin/env bash
# The shipped library exports exactly the API's names and needs only libc.
set -euo pipefail
library=$1

expected="AddCaller CloseSPDriver DeRegisterForReverseHB DeregisterForEvents FreeHandle
GetHandle GetNodeFromHandle InitResetEventBuff LockSharedMemory OpenSPDriver OpenSPDriverNode
OpenUsbSPDriverNode RegisterForEvents RegisterForReverseHB RegisterForReverseHBReport RemoveCaller SystemDataIO
UnLockSharedMemory ValidateCaller debug usb_cksum"
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
wanted=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
if [[ "$exported" != "$wanted" ]]; then
  echo "exported names differ:"; diff <(echo "$wanted" | tr ' ' '\n') <(echo "$exported" | tr ' ' '\n')
  exit 1
fi
# The library keeps out of the process's own pseudo-random sequence: a
# program that seeds srand() for a reproducible run must get that run.
drawn=$(nm -D --undefined-only "$library" | awk '{print $2}' | grep -E '^(s?rand|s?random|rand_r|drand48)(@|$)' || true)
if [[ -n "$drawn" ]]; then
  echo "the library draws from the process's generator: $drawn"; exit 1
fi
needed=$(readelf -d "$library" | awk '/NEEDED/ {print $5}' | tr -d '[]' | tr '\n' ' ')
if [[ "$needed" != "libc.so.6 " ]]; then
  echo "needed libraries: $needed (expected libc.so.6 only)"; exit 1
fi
soname=$(readelf -d "$library" | awk '/SONAME/ {print $5}' | tr -d '[]')
[[ "$soname" == "libsplink.so.1" ]] || { echo "soname: $soname"; exit 1; }
echo "exports, needed libraries and soname as expected"
