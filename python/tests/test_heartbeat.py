"""The reverse heartbeat from Python: start, stop, failures, a mark left behind, each beat's report."""

from __future__ import annotations

import gc
import sys
import threading
import time
from typing import Any, Callable, List

import pytest

import libsplink
from conftest import eventually
from libsplink import Beat, ReturnCode


def heartbeats(sim) -> int:
    return sim.stats()["heartbeats"][0]


def test_start_and_stop(sim, node):
    beat = node.start_heartbeat()
    assert eventually(lambda: heartbeats(sim) >= 1)  # the first beat goes out at once
    assert beat.running
    beat.stop()
    assert not beat.running and beat.error is None
    # The mark is cleared: a new heartbeat starts and beats.
    before = heartbeats(sim)
    with node.start_heartbeat():
        assert eventually(lambda: heartbeats(sim) > before)


def test_a_stop_right_after_the_start_ends_it(sim, node):
    beat = node.start_heartbeat()
    beat.stop()  # may come before the library set the mark: retried
    assert not beat.running and beat.error is None


def test_one_heartbeat_per_node(sim, node):
    with node.start_heartbeat():
        with pytest.raises(RuntimeError, match="already runs"):
            node.start_heartbeat()


def test_a_failed_beat_is_reported_and_its_mark_cleared(sim, node):
    sim.ctl("reply-status", "--node", "0", "--value", "1", "--count", "1")
    beat = node.start_heartbeat()
    assert beat.wait(20)
    assert beat.error is not None and beat.error.rc == ReturnCode.RC_HB_FAILED
    with pytest.raises(libsplink.SplinkError) as caught:
        beat.stop()
    assert caught.value.name == "RC_HB_FAILED"
    before = heartbeats(sim)
    with node.start_heartbeat():
        assert eventually(lambda: heartbeats(sim) > before)


def test_a_mark_left_by_an_earlier_heartbeat_is_cleared(sim, node):
    sim.ctl("reply-status", "--node", "0", "--value", "1", "--count", "1")
    # The library's own loop fails at its first beat and leaves the mark set.
    assert libsplink._lib.RegisterForReverseHB(node.handle) == ReturnCode.RC_HB_FAILED
    assert libsplink._lib.RegisterForReverseHB(node.handle) == ReturnCode.RC_HB_ALREADY_REGISTERED
    before = heartbeats(sim)
    with node.start_heartbeat() as beat:
        assert eventually(lambda: heartbeats(sim) > before)
        assert beat.running


def test_heartbeat_blocks_its_thread_until_stopped_while_other_threads_run(sim, node):
    steps = []

    def count_while_it_beats() -> None:
        assert eventually(lambda: heartbeats(sim) >= 1)
        deadline = time.monotonic() + 0.5
        count = 0
        while time.monotonic() < deadline:
            count += 1
        steps.append(count)
        node.stop_heartbeat()

    other = threading.Thread(target=count_while_it_beats)
    other.start()
    node.heartbeat()  # returns once stop_heartbeat() ended it
    other.join(10)
    assert steps and steps[0] > 1000


def test_closing_the_node_stops_its_heartbeat(sim, node):
    beat = node.start_heartbeat()
    assert eventually(lambda: heartbeats(sim) >= 1)
    node.close()
    assert not beat.running and beat.error is None


def test_a_heartbeat_that_cannot_start_raises(sim, node):
    sim.ctl("state", "--node", "0", "--value", "2")
    with pytest.raises(libsplink.SplinkError) as caught:
        node.heartbeat()
    assert caught.value.rc == ReturnCode.RC_SYSTEM_ERROR
    sim.ctl("state", "--node", "0", "--value", "1")


def recorder(beats: List[Beat]) -> Callable[[Beat], None]:
    """A callback whose only reference is the one the heartbeat keeps."""

    def on_beat(beat: Beat) -> None:
        beats.append(beat)

    return on_beat


def test_each_beat_is_reported_as_the_simulator_answers_it(sim, node):
    beats: List[Beat] = []
    beat = node.start_heartbeat(recorder(beats))
    assert eventually(lambda: len(beats) >= 1)
    # The ctypes callback must outlive any collection while the library may call it.
    gc.collect()
    assert eventually(lambda: len(beats) >= 2, 10)
    beat.stop()
    assert beats == [Beat(ReturnCode.RC_SUCCESS, 0)] * 2
    assert all(b.answered and b.name == "RC_SUCCESS" for b in beats)
    assert heartbeats(sim) == 2 == sim.stats()["answers"][0]


def test_the_beat_that_fails_is_reported_with_its_status(sim, node):
    sim.ctl("reply-status", "--node", "0", "--value", "9", "--count", "1")
    beats: List[Beat] = []
    with pytest.raises(libsplink.SplinkError) as caught:
        node.heartbeat(beats.append)
    assert caught.value.rc == ReturnCode.RC_HB_FAILED
    assert beats == [Beat(ReturnCode.RC_SUCCESS, 9)] and not beats[0].answered


def test_an_exception_from_on_beat_ends_the_heartbeat_and_is_raised(sim, node, monkeypatch):
    unraisable: List[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    calls: List[Beat] = []
    failure = ValueError("the watchdog is gone")

    def on_beat(beat: Beat) -> None:
        calls.append(beat)
        raise failure

    with pytest.raises(ValueError) as caught:
        node.heartbeat(on_beat)
    assert caught.value is failure
    assert unraisable == [], "the exception went into the C frames"
    assert len(calls) == 1 and heartbeats(sim) == 1
    # The mark is cleared: the next heartbeat starts and beats.
    beats: List[Beat] = []
    with node.start_heartbeat(beats.append):
        assert eventually(lambda: len(beats) >= 1)
    assert heartbeats(sim) == 2


def test_stop_raises_what_on_beat_raised(sim, node):
    def on_beat(beat: Beat) -> None:
        raise KeyError(beat.rc)

    beat = node.start_heartbeat(on_beat)
    assert beat.wait(10)
    assert isinstance(beat.callback_error, KeyError) and beat.error is None
    with pytest.raises(KeyError):
        beat.stop()


def test_on_beat_must_be_callable(sim, node):
    with pytest.raises(TypeError, match="callable"):
        node.start_heartbeat(on_beat=42)  # type: ignore[arg-type]
    assert heartbeats(sim) == 0
