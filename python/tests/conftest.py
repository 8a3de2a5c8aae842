"""Fixtures: the relay-service simulator as a child process, and a Node on it.

The tests run inside tests/integration/in_private_namespace.sh (a private IPC
and mount namespace), which the CTest tests arrange; the simulator fixture
refuses to start anywhere else, so the host's segment stays untouched.
SPRELAY_SIM names the simulator binary and SPLINK_LIBRARY the library.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import splink  # noqa: E402  (after the path is set)

SOURCE_DIR = Path(__file__).resolve().parents[2]


def in_private_namespace() -> bool:
    if os.environ.get("SPLINK_PRIVATE_NAMESPACE") != "1":
        return False
    try:
        return os.readlink("/proc/self/ns/ipc") != os.readlink("/proc/1/ns/ipc")
    except OSError:
        return True  # the first process's namespace cannot be read: trust the marker


def eventually(condition: Callable[[], bool], seconds: float = 10.0) -> bool:
    """Polls `condition` every 20 ms for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


class Simulator:
    """sprelay-sim with a control directory of its own."""

    def __init__(self, directory: Path, nodes: int, arguments: List[str]) -> None:
        self.binary = os.environ["SPRELAY_SIM"]
        self.control = directory / "control"
        self.log_path = directory / "sim.log"
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [self.binary, "--control", str(self.control), "--nodes", str(nodes), "-v", *arguments],
            stdout=subprocess.PIPE,
            stderr=self._log,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("sprelay-sim ready"):
            self.stop()
            raise RuntimeError(f"the simulator did not start: {line!r}; see {self.log_path}")

    def ctl(self, *words: str) -> str:
        """Runs one control command; fails the test unless the answer is ok."""
        result = subprocess.run(
            [self.binary, "ctl", "--control", str(self.control), *words],
            capture_output=True,
            text=True,
            timeout=10,
        )
        if result.returncode != 0:
            raise AssertionError(f"ctl {' '.join(words)}: {result.stderr.strip()}")
        return result.stdout.strip()

    def stats(self) -> dict:
        return json.loads(self.ctl("stats"))

    def event(self, message: bytes, node: int = 0) -> None:
        self.ctl("event", "--node", str(node), message.hex())

    def log(self) -> str:
        self._log.flush()
        return self.log_path.read_text()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


@pytest.fixture
def sim(tmp_path: Path) -> Iterator[Simulator]:
    if not in_private_namespace():
        pytest.fail(
            "these tests run the simulator on the real key 0x44B4: run them inside "
            "tests/integration/in_private_namespace.sh (ctest does)"
        )
    simulator = Simulator(tmp_path, 2, [])
    yield simulator
    simulator.stop()


@pytest.fixture
def node(sim: Simulator) -> Iterator[splink.Node]:
    with splink.Node(0) as opened:
        yield opened
