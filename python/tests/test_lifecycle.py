"""What the package does to its process: SIGUSR1 at import, and a Node collected while open."""

from __future__ import annotations

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

import libsplink

PACKAGE_DIR = str(Path(__file__).resolve().parents[1])
EVENT = bytes.fromhex("05 03 00 00 00 00 0a 0b 0c")

# Each child starts from SIGUSR1's default action: an ignored disposition is
# inherited across exec, and this test process has imported splink.
FRESH_START = "import signal; signal.signal(signal.SIGUSR1, signal.SIG_DFL)\n"

# A child that sets SIGUSR1 up as `setup` says, imports splink (on a thread
# when asked), prints the disposition ("package" for the package's handler,
# "program" for its own), then sends itself SIGUSR1 and says it is still
# alive.
CHILD = FRESH_START + textwrap.dedent(
    """
    import os, signal, sys, threading
    setup, where = sys.argv[1], sys.argv[2]
    handled = []
    def disposition():
        current = signal.getsignal(signal.SIGUSR1)
        if isinstance(current, signal.Handlers):
            return current.name
        return "package" if current.__module__ == "libsplink._signals" else "program"
    if setup == "handler":
        signal.signal(signal.SIGUSR1, lambda number, frame: handled.append(number))
    if setup == "ignore":
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    if where == "thread":
        thread = threading.Thread(target=lambda: __import__("libsplink"))
        thread.start()
        thread.join()
    import libsplink
    if setup == "restore":
        print("restored", libsplink.restore_service_wakeups())
    if where == "thread":
        print("before", disposition())
        print("ignored", libsplink.ignore_service_wakeups())
    print("disposition", disposition(), flush=True)
    os.kill(os.getpid(), signal.SIGUSR1)
    print("alive, handled", len(handled), flush=True)
    """
)


def run_child(setup: str, where: str = "main", keep: bool = False) -> subprocess.CompletedProcess:
    environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    environment.pop("SPLINK_KEEP_SIGUSR1", None)
    if keep:
        environment["SPLINK_KEEP_SIGUSR1"] = "1"
    return subprocess.run(
        [sys.executable, "-c", CHILD, setup, where],
        env=environment,
        capture_output=True,
        text=True,
        timeout=30,
    )


# setup, where the import runs, opt-out, exit status, lines expected in order
SIGNAL_CASES = {
    "the import replaces the default action by its handler": (
        "none", "main", False, 0,
        ["disposition package", "alive, handled 0"],
    ),
    "the program's handler is kept and runs": (
        "handler", "main", False, 0,
        ["disposition program", "alive, handled 1"],
    ),
    "the program's SIG_IGN is kept": (
        "ignore", "main", False, 0,
        ["disposition SIG_IGN", "alive, handled 0"],
    ),
    "the opt-out keeps the default action, which ends the child": (
        "none", "main", True, -signal.SIGUSR1,
        ["disposition SIG_DFL"],
    ),
    "restoring puts the default action back": (
        "restore", "main", False, -signal.SIGUSR1,
        ["restored True", "disposition SIG_DFL"],
    ),
    "an import off the main thread changes nothing; the main thread's call does": (
        "none", "thread", False, 0,
        ["before SIG_DFL", "ignored True", "disposition package",
         "alive, handled 0"],
    ),
}


@pytest.mark.parametrize("case", SIGNAL_CASES)
def test_sigusr1_after_the_import(case: str) -> None:
    setup, where, keep, status, expected = SIGNAL_CASES[case]
    child = run_child(setup, where, keep)
    assert child.returncode == status, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == len(expected), child.stdout
    for line, start in zip(lines, expected):
        assert line.startswith(start), child.stdout
    if where == "thread":
        assert "imported off the main thread" in child.stderr
    else:
        assert child.stderr == ""


# A program a client starts gets SIGUSR1 at its default action, as exec
# resets a handler: a shell can trap it. An ignored SIGUSR1 would be
# inherited, and a shell started with it ignored cannot trap it.
SHELL_TRAP = 'trap "echo trapped" USR1; kill -USR1 $$; echo done'
CLIENT_STARTING_A_SHELL = FRESH_START + textwrap.dedent(
    f"""
    import subprocess, sys, threading
    if sys.argv[1] == "thread":
        thread = threading.Thread(target=lambda: __import__("libsplink"))
        thread.start()
        thread.join()
    import libsplink
    libsplink.ignore_service_wakeups()
    subprocess.run(["sh", "-c", {SHELL_TRAP!r}], check=True)
    """
)


@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_shell_the_client_starts_traps_sigusr1(where: str) -> None:
    environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    environment.pop("SPLINK_KEEP_SIGUSR1", None)
    child = subprocess.run(
        [sys.executable, "-c", CLIENT_STARTING_A_SHELL, where],
        env=environment,
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "trapped\ndone\n"


# A client waiting for events is sent SIGUSR1, as an exchange aimed at it by
# a forged ServicePid would be: it lives on and takes the next event; with
# the opt-out, the signal ends it.
WAITING_CHILD = FRESH_START + textwrap.dedent(
    """
    import libsplink
    with libsplink.Node(0) as node:
        print("waiting", flush=True)
        for event in node.events(count=1, timeout=30):
            print("event", event.message.hex(), flush=True)
    """
)


@pytest.mark.parametrize("keep", [False, True], ids=["default", "opted out"])
def test_a_client_waiting_for_events_and_sigusr1(sim, keep: bool) -> None:
    environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    environment.pop("SPLINK_KEEP_SIGUSR1", None)
    if keep:
        environment["SPLINK_KEEP_SIGUSR1"] = "1"
    child = subprocess.Popen(
        [sys.executable, "-c", WAITING_CHILD],
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.5)  # the wait's thread is in the library
        child.send_signal(signal.SIGUSR1)
        for _ in range(20):  # an event before the wait armed is not delivered
            sim.event(EVENT)
            try:
                child.wait(1)
                break
            except subprocess.TimeoutExpired:
                assert child.poll() is None
        output, errors = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if keep:
        assert child.returncode == -signal.SIGUSR1, errors
        assert output == ""
    else:
        assert child.returncode == 0, errors
        assert output == f"event {EVENT.hex()}\n"


def collect_expecting_resource_warning(drop) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drop()
        gc.collect()
    messages = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert len(messages) == 1, messages
    assert messages[0].startswith("unclosed <libsplink.Node node 0, handle")


def open_and_drop() -> None:
    libsplink.Node(0)


def open_wait_and_drop_in_a_cycle(sim) -> None:
    # A pending reset event ends the first wait at once; the generator stays
    # suspended after it, holding the run, and the Node holds the generator.
    node = libsplink.Node(0)
    sim.ctl("reset-event", "--node", "0", "--code", "9")
    events = node.events(timeout=30)
    assert next(events).is_reset
    node.cycle = (node, events)


@pytest.mark.parametrize("how", ["dropped", "dropped in a cycle with a suspended events() run"])
def test_a_collected_open_node_is_closed_with_a_resource_warning(sim, caplog, how: str) -> None:
    if how == "dropped":
        collect_expecting_resource_warning(open_and_drop)
    else:
        collect_expecting_resource_warning(lambda: open_wait_and_drop_in_a_cycle(sim))
    # The handle was given back: this process may open node 0 again (else
    # RC_ALREADY_OPEN), and the run it had was ended without leaving a
    # withdrawal pending on the handle number, which its next owner gets.
    caplog.set_level("INFO", logger="libsplink")
    with libsplink.Node(0) as again:
        received = []
        run = threading.Thread(target=lambda: received.extend(again.events(count=1, timeout=20)))
        run.start()
        while run.is_alive() and not received:
            sim.event(EVENT)  # an event before the wait armed is not delivered
            run.join(0.5)
        run.join(10)
    assert [event.message for event in received] == [EVENT]
    assert "left by an earlier owner" not in caplog.text
