#!/usr/bin/env python3
"""What an event costs from Python: Node.events against the bare C call, in one run.

    tests/integration/in_private_namespace.sh /usr/bin/python3 bench/python_events.py \
        --launcher build/tests/support/splink-test-sim --library build/libsplink.so.1

Starts sprelay-sim with two nodes through the tests' launcher. Node 0 is read through one run of the
package's Node.events (its worker thread makes the RegisterForEvents calls),
node 1 through RegisterForEvents called directly through ctypes on a buffer
prepared once: the C call itself, the least any Python caller pays. It runs
twice: on the main thread (the worker makes each call, so that Ctrl-C and a
timeout can end the wait) and on another thread (a run without a timeout
makes its calls on the caller's thread there). Each
round posts a batch of events to both nodes (fewer than a ring holds), so
that every call finds its event waiting and returns without a look, then
takes them, timing each event after the first of the round. Prints the
medians and 90th percentiles and the ratio of the medians. It measures and
asserts nothing about speed. Run it only inside the namespace script: the
simulator uses the real key 0x44B4.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from sim_launcher import LaunchedSimulator  # noqa: E402

EVENT = bytes.fromhex("03 01 01 00 00 00 41 07")
BATCH = 12  # events per round and node: fewer than the ring's 16 slots


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="tests/support's splink-test-sim")
    parser.add_argument("--library", required=True, help="libsplink.so.1 to load")
    parser.add_argument("--rounds", type=int, default=20, help="rounds of a batch of events")
    return parser.parse_args()


def percentile(samples: list, fraction: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(sim: LaunchedSimulator, rounds: int) -> tuple:
    import libsplink

    package, bare = [], []
    with libsplink.Node(0) as node, libsplink.Node(1) as other:
        buffer = (ctypes.c_ubyte * 4096)()
        call = libsplink._lib.RegisterForEvents
        # A pending reset event makes the first wait of each return at once,
        # registered: events posted from then on are delivered.
        sim.ctl("reset-event", "--node", "0", "--code", "1")
        run = node.events()
        assert next(run).is_reset
        sim.ctl("reset-event", "--node", "1", "--code", "1")
        assert call(other.handle, buffer, 0, None) == 0
        for _ in range(rounds):
            for n in (0, 1):
                for _ in range(BATCH):
                    sim.ctl("event", "--node", str(n), EVENT.hex())
            for index in range(BATCH):
                started = time.perf_counter()
                event = next(run)
                if index:
                    package.append(time.perf_counter() - started)
                assert event.message == EVENT
                started = time.perf_counter()
                rc = call(other.handle, buffer, 0, None)
                if index:
                    bare.append(time.perf_counter() - started)
                assert rc == 0 and ctypes.string_at(buffer, len(EVENT)) == EVENT
        run.close()
        assert libsplink._lib.DeregisterForEvents(other.handle) == 0
    return package, bare


def measure_on_another_thread(sim: LaunchedSimulator, rounds: int) -> tuple:
    result: list = []
    thread = threading.Thread(target=lambda: result.append(measure(sim, rounds)))
    thread.start()
    thread.join()
    if not result:
        sys.exit("python_events: the measurement on another thread failed")
    return result[0]


def report(where: str, package: list, bare: list) -> None:
    print(f"-- {where}: {len(package)} events each, interleaved, each waiting in the ring")
    for name, samples in (("an event from Node.events (the package)", package),
                          ("RegisterForEvents through ctypes (bare call)", bare)):
        print(f"{name:<46} {statistics.median(samples) * 1e6:8.1f} us {percentile(samples, 0.9) * 1e6:8.1f} us")
    median_package, median_bare = statistics.median(package), statistics.median(bare)
    print(f"ratio per event, Node.events / bare call, medians: {median_package / median_bare:.2f} "
          f"({(median_package - median_bare) * 1e6:+.1f} us)")


def main() -> int:
    arguments = parse_arguments()
    os.environ["SPLINK_LIBRARY"] = str(Path(arguments.library).resolve())
    os.environ["SPLINK_TEST_SIM"] = str(Path(arguments.launcher).resolve())
    sys.path.insert(0, os.environ.get("SPLINK_PYTHON_DIR", str(ROOT / "python")))
    with tempfile.TemporaryDirectory(prefix="splink-bench-events.") as directory:
        sim = LaunchedSimulator(Path(directory) / "sim.log", ["--nodes", "2"])
        try:
            on_main = measure(sim, arguments.rounds)
            off_main = measure_on_another_thread(sim, arguments.rounds)
        finally:
            sim.close()
    print(f"python:  {sys.version.split()[0]} ({sys.executable}); figures: median, p90")
    report("main thread (calls on the Node's worker)", *on_main)
    report("another thread, no timeout (calls on the caller's thread)", *off_main)
    return 0


if __name__ == "__main__":
    sys.exit(main())
