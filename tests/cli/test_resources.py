"""splinkctl and sprelay-sim when the system refuses them a resource: a user
at the limit of processes and threads (`prlimit --nproc=1`) gets a
documented exit status and one line saying why, never an abort (exit 134)."""

from __future__ import annotations

import os
import random
import subprocess
from pathlib import Path
from typing import Iterator, List

import pytest
from conftest import EXIT, Session, json_documents, public_copies, sanitizer_build, splinkctl

# A sanitizer's runtime starts threads of its own (LeakSanitizer's at exit,
# ThreadSanitizer's in the background): at one thread the limit would test
# the runtime, not the tools. The native and 32-bit builds run these cases.
pytestmark = pytest.mark.skipif(sanitizer_build(),
                                reason="the sanitizer runtime needs threads of its own")

NO_RESOURCES = EXIT["NoResources"]
NO_THREAD = "splinkctl: stopped: a thread could not start"


@pytest.fixture
def unprivileged(session: Session) -> Iterator[List[str]]:
    """The words that run a program as a uid of its own (root's limits do
    not apply to root) with a limit of one process or thread, so that the
    program itself is all the limit allows. A uid no other process has, so
    that no one else's processes count against it."""
    uid = random.randrange(1_000_000, 2_000_000_000)
    mapped = [tuple(int(n) for n in line.split())
              for line in Path("/proc/self/uid_map").read_text().splitlines()]
    if not any(inside <= uid < inside + count for inside, _, count in mapped):
        pytest.skip("no uid of its own to switch to in this user namespace")
    yield ["/usr/bin/prlimit", "--nproc=1", "/usr/bin/setpriv", f"--reuid={uid}",
           f"--regid={uid}", "--clear-groups"]


@pytest.fixture
def public_tools() -> Iterator[Path]:
    """The CLI, its library and the simulator in a directory any uid can
    read, wherever the build tree is."""
    with public_copies(os.environ["SPLINKCTL"], os.environ["SPRELAY_SIM"], mode=0o777) as public:
        yield public


# (id, arguments): every subcommand starts its signal watcher first.
NO_THREAD_CASES = [
    ("status", ["status"]),
    ("nodes_json", ["--json", "nodes"]),
    ("send", ["send", "--node", "0", "01", "00", "00", "00", "00", "00"]),
    ("events_json", ["--json", "events", "--node", "0", "--timeout", "1"]),
]


@pytest.mark.parametrize("args", [c[1] for c in NO_THREAD_CASES],
                         ids=[c[0] for c in NO_THREAD_CASES])
def test_splinkctl_without_a_thread_exits_with_its_code(unprivileged, public_tools, args) -> None:
    ctl = str(public_tools / "splinkctl")
    # The JSON error line is checked against the subcommand's schema too.
    run = splinkctl(*unprivileged[1:], ctl, *args, binary=unprivileged[0],
                    env={"LD_LIBRARY_PATH": str(public_tools)})
    assert run.status == NO_RESOURCES, run
    assert run.out == "", run
    lines = run.err.splitlines()
    assert len(lines) == 1, run
    if "--json" in args:
        error = json_documents(run.err, "stderr")[0]
        assert error["kind"] == "error" and error["error"] == "no_thread", run
        assert "ulimit -u" in error["message"], run
    else:
        assert lines[0].startswith(NO_THREAD) and "ulimit -u" in lines[0], run


def test_splinkctl_help_needs_no_thread(unprivileged, public_tools) -> None:
    done = subprocess.run([*unprivileged, str(public_tools / "splinkctl"), "help", "exit-codes"],
                          capture_output=True, text=True, timeout=10,
                          env={**os.environ, "LD_LIBRARY_PATH": str(public_tools)})
    assert done.returncode == 0 and f"{NO_RESOURCES}  the tool could not go on" in done.stdout, \
        done


def test_simulator_runs_without_a_thread(unprivileged, public_tools) -> None:
    """The simulator is one thread: at the limit it starts and stops as
    always (were it to need a thread it could not start, it would exit 13)."""
    control = public_tools / "control"
    simulator = subprocess.Popen([*unprivileged, str(public_tools / "sprelay-sim"), "--control",
                                  str(control), "--nodes", "1"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        ready = simulator.stdout.readline() if simulator.stdout else ""
        if not ready.startswith("sprelay-sim ready"):
            simulator.kill()
            _, errors = simulator.communicate(timeout=10)
            pytest.fail(f"the simulator did not start: {ready!r} {errors!r}")
        # Its control directory is its own user's: ctl from here is refused.
        simulator.terminate()
        assert simulator.wait(10) == 0
    finally:
        if simulator.poll() is None:
            simulator.kill()
            simulator.wait()
