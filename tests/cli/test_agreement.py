"""One event, one verdict in every layer: the C++ layer, splinkctl's text and
--json output, its syslog lines and the Python package each say of the same
events whether they are reset events, and each agrees with the message
table every decoder is held to (protocol/tests/message_cases.txt)."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path
from typing import Callable, Dict, List, Optional

from conftest import (SOURCE_DIR, Background, Session, eventually, json_documents, program,
                      status_json)
from sim_launcher import LaunchedSimulator
from test_services import DatagramListener

MESSAGE_CASES = SOURCE_DIR / "protocol" / "tests" / "message_cases.txt"
PYTHON_CLASSES = Path(__file__).resolve().parent / "event_classes.py"

# Posted by the node as ring events, in this order; then the library's own
# reset event, for a reset code whose low byte is 07.
RING_EVENTS = (
    "02 01 02 00 00 00 41 13 37",  # an ordinary event
    "05 03 02 00 00 00 05 02 10 07 08",  # the reset's head, DataLength 2: ordinary
    "05 03 01 00 00 00 05 02 10 07",  # exactly the reset event's shape
)
RESET_CODE = 0x107
LIBRARY_RESET = "05 03 01 00 00 00 05 02 10 07"
EVENT_COUNT = len(RING_EVENTS) + 1

Verdict = Optional[int]  # the reset code, or None for an ordinary event


def table_verdict(message: str) -> Verdict:
    """The reset column of the message table's row for `message`."""
    for line in MESSAGE_CASES.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) > 3 and " ".join(words[3:]).lower() == message:
            return None if words[2] == "-" else int(words[2], 16)
    raise AssertionError(f"no row of {MESSAGE_CASES} holds {message}")


# --- each layer's verdicts, read from what it printed ------------------------

TEXT_EVENT = re.compile(r"  event \d+  (?:RESET EVENT code 0x([0-9a-f]{2})  )?")
SYSLOG_EVENT = re.compile(r": node 0 (?:RESET event code 0x([0-9a-f]{2}) |event )type ")
PROGRAM_EVENT = re.compile(r"^(?:reset ([0-9a-f]{2})|event) ", re.MULTILINE)


def code_or_none(found: Optional[str]) -> Verdict:
    return None if found is None else int(found, 16)


def text_verdicts(out: str) -> List[Verdict]:
    return [code_or_none(m.group(1)) for m in TEXT_EVENT.finditer(out)]


def json_verdicts(documents: List[dict]) -> List[Verdict]:
    events = [d for d in documents if d["kind"] == "event"]
    for event in events:
        assert event["reset"] == ("reset_code" in event), event
    return [event.get("reset_code") for event in events]


def syslog_verdicts(lines: List[str]) -> List[Verdict]:
    found = [SYSLOG_EVENT.search(line) for line in lines]
    return [code_or_none(m.group(1)) for m in found if m]


def program_verdicts(out: str) -> List[Verdict]:
    return [code_or_none(m.group(1)) for m in PROGRAM_EVENT.finditer(out)]


# --- the listeners ---------------------------------------------------------------


def mount_test_dev_log(tmp_path: Path) -> DatagramListener:
    """A /dev/log of the case's own, on an overlay over /dev in this private
    mount namespace, so nothing of the host's /dev changes."""
    (tmp_path / "dev-upper").mkdir()
    (tmp_path / "dev-work").mkdir()
    subprocess.run(["mount", "-t", "overlay", "splink-dev", "-o",
                    f"lowerdir=/dev,upperdir={tmp_path}/dev-upper,workdir={tmp_path}/dev-work",
                    "/dev"], check=True)
    return DatagramListener(Path("/dev/log"))


# /usr/bin/python3 can load this build's library only when it is a plain
# native one (a sanitizer's runtime must come first, a 32-bit one cannot
# load): the build says so. Python's verdicts are held to the same table by
# the package's own tests in every build.
PYTHON_LAYER = os.environ.get("SPLINK_PYTHON_LAYER") == "1"


def start_listeners(session: Session) -> Dict[str, Background]:
    count = str(EVENT_COUNT)
    watch = ("events", "--node", "0", "--count", count)
    python_env = {"PYTHONPATH": str(SOURCE_DIR / "python")}
    listeners = {
        "splinkctl text": session.start("text", *watch),
        "splinkctl --json": session.start("json", "--json", *watch),
        "splinkctl --syslog": session.start("syslog", *watch, "--syslog"),
        "C++ layer": session.start("cpp", "0", count, binary=program("SPLINK_EVENT_CLASSES")),
    }
    if PYTHON_LAYER:
        listeners["Python package"] = session.start("python", str(PYTHON_CLASSES), "0", count,
                                                    env=python_env, binary="/usr/bin/python3")
    return listeners


def waiting_handles() -> int:
    return sum(1 for h in status_json()["handles"] if h["event_waiting"])


def layer_verdicts(listeners: Dict[str, Background],
                   syslog: DatagramListener) -> Dict[str, Callable[[], List[Verdict]]]:
    """Each layer's verdicts so far, read from what it printed."""
    def out(name: str) -> str:
        return listeners[name].out()

    every = {
        "splinkctl text": lambda: text_verdicts(out("splinkctl text")),
        "splinkctl --json": lambda: json_verdicts(json_documents(out("splinkctl --json"), "json")),
        "splinkctl --syslog": lambda: syslog_verdicts(syslog.texts()),
        "C++ layer": lambda: program_verdicts(out("C++ layer")),
        "Python package": lambda: program_verdicts(out("Python package")),
    }
    return {name: verdicts for name, verdicts in every.items() if name in listeners}


def test_every_layer_gives_each_event_one_verdict(session: Session, tmp_path: Path) -> None:
    syslog = mount_test_dev_log(tmp_path)
    try:
        sim = session.simulator("--nodes", "2")
        listeners = start_listeners(session)
        verdicts_of = layer_verdicts(listeners, syslog)
        assert eventually(lambda: waiting_handles() == len(listeners), 20), {
            name: process.err() for name, process in listeners.items()}
        for message in RING_EVENTS:
            sim.ctl("event", "--node", "0", message)
        # Every ring event taken everywhere before the reset is posted.
        assert eventually(lambda: all(len(v()) == len(RING_EVENTS) for v in verdicts_of.values()),
                          20), {name: v() for name, v in verdicts_of.items()}
        post_reset_until_each_took_one(sim, listeners)
        runs = {name: process.finish() for name, process in listeners.items()}
        seen = {name: verdicts() for name, verdicts in verdicts_of.items()}
    finally:
        syslog.close()
    for name, run in runs.items():
        assert run.status == 0, f"{name}: {run}"
    expected = [table_verdict(message) for message in (*RING_EVENTS, LIBRARY_RESET)]
    assert expected == [None, None, 0x07, 0x07], "the message table changed its mind"
    assert seen == {name: expected for name in seen}, runs


def post_reset_until_each_took_one(sim: LaunchedSimulator,
                                   listeners: Dict[str, Background]) -> None:
    """A posted reset reaches the first waiting call that sees it: posted
    again once one listener has taken it, until every listener has ended
    (each ends after its last event, the reset)."""
    def running() -> int:
        return sum(process.running() for process in listeners.values())

    for _ in listeners:
        before = running()
        if before == 0:
            return
        sim.ctl("reset-event", "--node", "0", "--code", str(RESET_CODE))
        assert eventually(lambda: running() < before, 20), {
            name: process.out() for name, process in listeners.items()}
    assert running() == 0
