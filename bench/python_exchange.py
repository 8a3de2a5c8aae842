#!/usr/bin/env python3
"""What an exchange costs from Python: Node.send against the bare C call, in one run.

    tests/integration/in_private_namespace.sh /usr/bin/python3 bench/python_exchange.py \
        --launcher build/tests/support/splink-test-sim --library build/libsplink.so.1

Starts sprelay-sim through the tests' launcher (it answers with an echo), opens node 0 and interleaves
round trips of the package's Node.send (argument checks, a buffer of at least
4262 bytes, the foreign call, the reply sized from its header) with round
trips of SystemDataIO called directly through ctypes on a buffer prepared
once: the C call itself and the least any Python caller pays. Prints the
medians and the 90th percentiles of both and their ratio, and then the
package's own work per call (Node.send with the foreign call replaced by a
stub), back to back and right after a 20 ms sleep, which is what it meets
after every exchange. Run it only inside the namespace script: the
simulator uses the real key 0x44B4.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from sim_launcher import LaunchedSimulator  # noqa: E402

REQUEST = bytes.fromhex("02 03 00 00 00 00 04 03 07")


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="tests/support's splink-test-sim")
    parser.add_argument("--library", required=True, help="libsplink.so.1 to load")
    parser.add_argument("--rounds", type=int, default=150, help="round trips of each kind")
    return parser.parse_args()


def percentile(samples: list, fraction: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(rounds: int) -> tuple:
    import libsplink

    package, bare = [], []
    with libsplink.Node(0) as node:
        buffer = (ctypes.c_ubyte * 4262)()
        call = libsplink._lib.SystemDataIO
        expected = REQUEST[:4] + b"\x00" + REQUEST[5:]
        for _ in range(5):  # warm up both paths
            node.send(REQUEST)
        for _ in range(rounds):
            started = time.perf_counter()
            reply = node.send(REQUEST)
            package.append(time.perf_counter() - started)
            assert reply == expected
            ctypes.memmove(buffer, REQUEST, len(REQUEST))
            started = time.perf_counter()
            rc = call(node.handle, buffer, 0)
            bare.append(time.perf_counter() - started)
            assert rc == 0 and ctypes.string_at(buffer, len(expected)) == expected
    return package, bare


class _StubLibrary:
    """Stands in for the library: SystemDataIO returns at once, the request as its echo."""

    def __init__(self, real) -> None:
        self._real = real

    def __getattr__(self, name):
        if name == "SystemDataIO":
            return lambda handle, buffer, reserved: 0
        return getattr(self._real, name)


def measure_package_work(rounds: int) -> tuple:
    import libsplink
    from libsplink import _node

    hot, after_sleep = [], []
    with libsplink.Node(0) as node:
        real, _node._lib = _node._lib, _StubLibrary(_node._lib)
        try:
            for _ in range(rounds):
                started = time.perf_counter()
                node.send(REQUEST)
                hot.append(time.perf_counter() - started)
            for _ in range(rounds):
                time.sleep(0.02)
                started = time.perf_counter()
                node.send(REQUEST)
                after_sleep.append(time.perf_counter() - started)
        finally:
            _node._lib = real
    return hot, after_sleep


def main() -> int:
    arguments = parse_arguments()
    os.environ["SPLINK_LIBRARY"] = str(Path(arguments.library).resolve())
    os.environ["SPLINK_TEST_SIM"] = str(Path(arguments.launcher).resolve())
    sys.path.insert(0, str(ROOT / "python"))
    with tempfile.TemporaryDirectory(prefix="splink-bench-python.") as directory:
        simulator = LaunchedSimulator(Path(directory) / "sim.log", ["--nodes", "1"])
        try:
            package, bare = measure(arguments.rounds)
            hot, after_sleep = measure_package_work(arguments.rounds)
        finally:
            simulator.close()
    print(f"python:  {sys.version.split()[0]} ({sys.executable}), {arguments.rounds} round trips each, interleaved")
    print("figure                                        median       p90")
    for name, samples in (("Node.send (the package)", package), ("SystemDataIO through ctypes (bare call)", bare)):
        print(f"{name:<44} {statistics.median(samples) * 1e3:8.3f} ms {percentile(samples, 0.9) * 1e3:8.3f} ms")
    median_package, median_bare = statistics.median(package), statistics.median(bare)
    print(f"ratio Node.send / bare call, medians: {median_package / median_bare:.4f} "
          f"({(median_package - median_bare) * 1e6:+.1f} us)")
    print(f"the package's own work per Node.send (stub call), median: "
          f"{statistics.median(hot) * 1e6:.1f} us back to back, "
          f"{statistics.median(after_sleep) * 1e6:.1f} us right after a 20 ms sleep")
    return 0


if __name__ == "__main__":
    sys.exit(main())
