#!/usr/bin/env bash
# The main job: builds the library and its tools, starts the relay-service
# simulator inside private namespaces (tests/integration/in_private_namespace.sh,
# so the host's segment, lock file and simulators are never touched), and
# walks through a management session.
#   bash scripts/demo.sh          private namespace (the default)
#   bash scripts/demo.sh --host   the real key and lock path (needs root)
# It installs only the packages the build of the library, the simulator and
# the CLI needs (install-deps.sh --demo), and builds them into build-demo,
# without the tests: the test command's build tree is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-demo"

if [[ ${1:-} != --inside ]]; then
  bash scripts/install-deps.sh --demo
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLINK_BUILD_TESTS=OFF \
    -DSPLINK_BUILD_BENCH=OFF -DSPLINK_BUILD_EXAMPLES=ON >/dev/null
  cmake --build "$build" -j"${SPLINK_JOBS:-$(nproc)}" \
    --target splink sprelay-sim splinkctl splink-demo-session
  if [[ ${1:-} == --host ]]; then exec bash "$0" --inside; fi
  exec tests/integration/in_private_namespace.sh bash "$0" --inside
fi

bin=$build/tools
control=$(mktemp -d /tmp/splink-demo.XXXXXX)
chmod 700 "$control"
sim_log=$control/sim.log
ctl() { "$bin/sim/sprelay-sim" ctl --control "$control" "$@" >/dev/null; }
splinkctl() { "$bin/ctl/splinkctl" "$@"; }
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

injector=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  if [[ -n $injector ]]; then kill "$injector" 2>/dev/null || true; fi
  if [[ -n ${sim_pid:-} ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$control"
}
trap cleanup EXIT
# Posts control commands from the background while a wait runs in the
# foreground; cleanup ends it on every way out.
inject() {
  # shellcheck disable=SC2086 # each command is its words
  (sleep 1; for command in "$@"; do ctl $command; done) &
  injector=$!
}
end_injection() {
  wait "$injector"
  injector=
}

step "Starting the relay-service simulator with two SP nodes"
"$bin/sim/sprelay-sim" --nodes 2 --control "$control" --responses examples/demo/responses.json \
  -v >"$control/sim.out" 2>"$sim_log" &
sim_pid=$!
for _ in $(seq 50); do
  grep -q ready "$control/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^sprelay-sim ready' "$control/sim.out" 2>/dev/null; then
  echo "demo: the simulator did not come up within 5 s; its log:" >&2
  cat "$sim_log" >&2
  exit 1
fi
cat "$control/sim.out"

step "How many SP nodes did the relay service find?"
splinkctl nodes

step "A management program (C99) opens two nodes and sends each a command"
"$build/examples/demo/splink-demo-session"

step "A canned reply: node 1 answers command 30 with its firmware string"
splinkctl send --node 1 01 01 00 00 00 00 30

step "The SP on node 0 is busy once (status 22): the library pauses 5 s and retries"
ctl fail --node 0 --status 22 --count 1
start=$SECONDS
splinkctl send --node 0 01 02 00 00 00 00 10 01
echo "(took $((SECONDS - start)) s: one 5-second pause, then a second attempt)"

step "Events on node 0, passing over command 40 (a sensor tick); the first other event is shown"
inject "event --node 0 02 01 01 00 00 00 40 07" "event --node 0 02 01 02 00 00 00 41 13 37"
splinkctl events --node 0 --filter 40 --count 1 --timeout 15
end_injection

step "A reset of node 1's SP, posted by the relay service, reaches the event wait"
inject "reset-event --node 1 --code 51"
splinkctl events --node 1 --count 1 --timeout 15
end_injection

step "The reverse heartbeat on node 0 for 11 s (a beat every 5 s), then a clean stop"
splinkctl heartbeat --node 0 --duration 11
echo "simulator log of the beats:"
grep -i heartbeat "$sim_log" | tail -n 5 || true

step "Stopping the simulator"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
leftovers=0
# The lock file's path as the public header states it.
lock_file=$(sed -n 's/^#define SPLINK_LOCK_PATH "\(.*\)"$/\1/p' include/splink.h)
[[ -e $lock_file ]] && { echo "lock file $lock_file left behind"; leftovers=1; }
if ipcs -m | awk '{print $1}' | grep -qi '^0x000044b4$'; then echo "segment left behind"; leftovers=1; fi
((leftovers == 0)) && echo "no segment, lock file or process left behind"
exit "$leftovers"
