"""tests/layers/wait_scenarios.json against the Python package, on the scripted library.

The same table runs against the C++ layer (tests/unit/cpp_layer_test.cpp):
both layers end event runs and heartbeats the same way.
"""

from __future__ import annotations

import threading
from typing import Any, Dict, List, Optional

import pytest

import libsplink
from scenarios import ScriptedLibrary, code, load_table
from libsplink import _events, _heartbeat, _node

TABLE = load_table()
NOTHING_LEFT = {"pending": False, "registered": False, "armed": False, "mark": False}


def named(scenarios: List[Dict[str, Any]]) -> Any:
    return pytest.mark.parametrize("scenario", scenarios, ids=[s["name"] for s in scenarios])


def scripted(monkeypatch: pytest.MonkeyPatch, scenario: Dict[str, Any], heartbeat: bool) -> ScriptedLibrary:
    """Serves the package's library calls from the scenario's script."""
    library = ScriptedLibrary(scenario, heartbeat)
    for module in (_events, _heartbeat, _node):
        monkeypatch.setattr(module, "_lib", library)
    return library


def close_once_armed(node: libsplink.Node, library: ScriptedLibrary, what: str) -> threading.Thread:
    def close() -> None:
        assert library.wait_until(what)
        node.close()

    closer = threading.Thread(target=close, daemon=True)
    closer.start()
    return closer


@named(TABLE["event_scenarios"])
def test_an_event_run_ends_as_the_table_says(monkeypatch: pytest.MonkeyPatch, scenario: Dict[str, Any]) -> None:
    library = scripted(monkeypatch, scenario, heartbeat=False)
    expect = scenario["expect"]
    stop_by: Optional[str] = scenario.get("stop_by")
    with libsplink.Node(0) as node:
        closer = close_once_armed(node, library, "armed") if stop_by == "close" else None
        # The run's timeout is the Python layer's stop request.
        timeout = 0.3 if stop_by == "stop" else 20.0
        delivered: List[str] = []
        error: Optional[int] = None
        try:
            for event in node.events(timeout=timeout, count=scenario.get("count")):
                delivered.append(event.message.hex())
        except libsplink.SplinkError as failure:
            error = failure.rc
        if closer is not None:
            closer.join(10)
        assert node.wait_for_withdrawal(10)
        # An event taken while the run stopped is kept, where C++ delivers it.
        delivered += [event.message.hex() for event in node.stray_events]
        assert (delivered, error, library.calls) == (expect["events"], code(expect["error"]), expect["calls"])
        assert library.left_behind() == NOTHING_LEFT


@named(TABLE["heartbeat_scenarios"])
def test_a_heartbeat_ends_as_the_table_says(monkeypatch: pytest.MonkeyPatch, scenario: Dict[str, Any]) -> None:
    library = scripted(monkeypatch, scenario, heartbeat=True)
    expect = scenario["expect"]
    stop_by: Optional[str] = scenario.get("stop_by")
    raise_at = scenario.get("raise_at")
    beats: List[List[Any]] = []

    def on_beat(seen: libsplink.Beat) -> None:
        beats.append([seen.name, seen.reply_status, seen.answered])
        if len(beats) == raise_at:
            raise BeatCallbackFailure(len(beats))

    with libsplink.Node(0) as node:
        beat = node.start_heartbeat(on_beat)
        if stop_by is not None:
            assert library.wait_until("beating")
            if stop_by == "close":
                node.close()
            else:
                node.stop_heartbeat()
        assert beat.wait(10)
        error = beat.error
        raised = beat.callback_error
        assert ((error.rc if error else None), library.calls) == (code(expect["error"]), expect["calls"])
        assert beats == expect.get("beats", [])
        assert isinstance(raised, BeatCallbackFailure) == expect.get("raised", False)
        if raised is not None:
            with pytest.raises(BeatCallbackFailure):
                beat.stop()
        assert library.left_behind() == NOTHING_LEFT


class BeatCallbackFailure(Exception):
    """What the scenarios' beat callback raises at raise_at."""
