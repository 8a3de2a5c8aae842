"""Fixtures: the relay-service simulator as a child process, and a Node on it.

The tests run inside tests/integration/in_private_namespace.sh (a private IPC
and mount namespace), which the CTest tests arrange; the simulator fixture
refuses to start anywhere else, so the host's segment stays untouched.
SPLINK_TEST_SIM names the launcher (tests/support/sim_launcher.py) and
SPLINK_LIBRARY the library.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Iterator, List

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "python"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))

import libsplink  # noqa: E402  (after the path is set)
from sim_launcher import LaunchedSimulator, eventually, in_private_namespace  # noqa: E402


class Simulator(LaunchedSimulator):
    """sprelay-sim, started by the tests' one launcher (splink-test-sim)."""

    def __init__(self, directory: Path, nodes: int, arguments: List[str]) -> None:
        super().__init__(directory / "sim.log", ["--nodes", str(nodes), "-v", *arguments])

    def stats(self) -> dict:
        return json.loads(self.ctl("stats"))

    def event(self, message: bytes, node: int = 0) -> None:
        self.ctl("event", "--node", str(node), message.hex())


@pytest.fixture
def sim(tmp_path: Path) -> Iterator[Simulator]:
    if not in_private_namespace():
        pytest.fail(
            "these tests run the simulator on the real key 0x44B4: run them inside "
            "tests/integration/in_private_namespace.sh (ctest does)"
        )
    simulator = Simulator(tmp_path, 2, [])
    yield simulator
    simulator.close()


@pytest.fixture
def node(sim: Simulator) -> Iterator[libsplink.Node]:
    with libsplink.Node(0) as opened:
        yield opened
