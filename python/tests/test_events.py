"""Node.events against the simulator: delivery, filters, the reset event, and every way a run ends."""

from __future__ import annotations

import ctypes
import logging
import threading
import time

import pytest

import libsplink
from conftest import eventually
from libsplink import ReturnCode

FIRST = bytes.fromhex("05 03 00 00 00 00 0a 0b 0c")
SECOND = bytes.fromhex("02 01 02 00 00 00 41 13 37")
THIRD = bytes.fromhex("05 02 00 00 00 00 0a 0c")
RESET_MESSAGE = bytes([5, 3, 1, 0, 0, 0, 5, 2, 16, 9])
LOOK = 3.0  # RegisterForEvents looks every 3 s


class Consumer:
    """Runs a generator on a thread of its own and collects what it yields."""

    def __init__(self, events) -> None:
        self.events = events
        self.received = []
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            for event in self.events:
                self.received.append(event)
        except BaseException as error:  # handed to the test
            self.error = error

    def join(self, seconds: float = 15.0) -> None:
        self.thread.join(seconds)
        assert not self.thread.is_alive(), "the run did not end"
        if self.error is not None:
            raise self.error


def register_with_a_reset_event(sim, node) -> libsplink.Event:
    """A pending reset event makes the first wait return at once, registered."""
    sim.ctl("reset-event", "--node", str(node.node), "--code", "9")
    events = list(node.events(count=1, timeout=20))
    assert len(events) == 1
    return events[0]


@pytest.fixture
def registered(sim, node):
    """A Node whose handle is registered: events posted from now on are delivered."""
    register_with_a_reset_event(sim, node)
    return node


def test_the_reset_event_comes_first_and_whole(sim, node):
    event = register_with_a_reset_event(sim, node)
    assert event.is_reset and event.reset_code == 9
    assert event.message == RESET_MESSAGE
    assert (event.type, event.command, event.data) == (5, bytes([5, 2, 16]), b"\x09")
    assert sim.stats()["reset_events_posted"] == 1


def test_events_come_in_order_with_their_fields(sim, registered):
    sim.event(FIRST)
    sim.event(SECOND)
    events = list(registered.events(count=2, timeout=20))
    assert [event.message for event in events] == [FIRST, SECOND]
    second = events[1]
    assert (second.type, second.command_length, second.data_length, second.status) == (2, 1, 2, 0)
    assert (second.command, second.data, second.is_reset) == (b"\x41", b"\x13\x37", False)


def test_a_filter_passes_over_the_events_it_names(sim, registered):
    sim.event(FIRST)  # command 0a 0b 0c
    sim.event(THIRD)  # command 0a 0c
    sim.event(SECOND)
    events = list(registered.events(filters=[b"\x0a\x0b\x0c", b"\x0a\x0c"], count=1, timeout=20))
    assert [event.message for event in events] == [SECOND]


def test_a_filter_does_not_hold_back_the_reset_event(sim, node):
    sim.ctl("reset-event", "--node", "0", "--code", "3")
    events = list(node.events(filters=[bytes([5, 2, 16])], count=1, timeout=20))
    assert [event.reset_code for event in events] == [3]


@pytest.mark.parametrize(
    "filters, error",
    [([b""], ValueError), ([b"\x0a\x00"], ValueError), (b"\x0a", TypeError), (["0a"], TypeError)],
    ids=["empty-filter", "zero-byte-in-a-filter", "bytes-not-a-list", "str-filter"],
)
def test_bad_filters_are_refused_at_the_call(node, filters, error):
    with pytest.raises(error):
        node.events(filters=filters)


def test_a_timeout_ends_a_blocked_run_and_leaves_nothing_pending(sim, registered):
    started = time.monotonic()
    assert list(registered.events(timeout=0.5)) == []
    ended = time.monotonic() - started
    # At its timeout, not at the library's next look: the withdrawal goes on
    # in the background, until the call has returned.
    assert 0.5 <= ended < LOOK
    assert not registered.wait_for_withdrawal(0)
    assert registered.wait_for_withdrawal(LOOK + 5)
    assert raw_wait_delivers(sim, registered.handle, FIRST) == (ReturnCode.RC_SUCCESS, FIRST)


def test_the_next_run_waits_for_a_withdrawal_left_in_the_background(sim, registered, caplog):
    caplog.set_level(logging.INFO, logger="libsplink")
    assert list(registered.events(timeout=0.2)) == []
    # Had the next run made its call before the withdrawal was over, that
    # withdrawal's end would have met the new call (which returns
    # RC_DEREGISTERED at once, taken for an earlier owner's withdrawal).
    consumer = Consumer(registered.events(count=1, timeout=30))

    def delivered() -> bool:
        sim.event(SECOND)
        return eventually(lambda: bool(consumer.received), 1.0)

    assert eventually(delivered, 20)
    consumer.join(20)
    assert [event.message for event in consumer.received] == [SECOND]
    assert "left by an earlier owner" not in caplog.text


def raw_wait_delivers(sim, handle: int, message: bytes) -> tuple:
    """One RegisterForEvents call of the library's own, with `message` posted until it returns.

    A withdrawal left pending on the handle makes the call return
    RC_DEREGISTERED at once instead of the posted event.
    """
    buffer = (ctypes.c_ubyte * 4096)()
    outcome = []
    call = threading.Thread(
        target=lambda: outcome.append(libsplink._lib.RegisterForEvents(handle, buffer, 0, None)),
        daemon=True,
    )
    call.start()
    for _ in range(60):
        call.join(0.5)
        if not call.is_alive():
            break
        sim.event(message)
    assert not call.is_alive(), "RegisterForEvents did not return"
    return outcome[0], ctypes.string_at(buffer, len(message))


def test_breaking_out_withdraws_and_consumes_the_withdrawal(sim, registered):
    sim.event(FIRST)
    sim.event(SECOND)
    for event in registered.events():
        assert event.message == FIRST
        break
    assert raw_wait_delivers(sim, registered.handle, THIRD) == (ReturnCode.RC_SUCCESS, THIRD)


def test_closing_the_generator_ends_the_run(sim, registered):
    run = registered.events()
    sim.event(FIRST)
    assert next(run).message == FIRST
    run.close()
    with pytest.raises(StopIteration):
        next(run)
    assert raw_wait_delivers(sim, registered.handle, SECOND) == (ReturnCode.RC_SUCCESS, SECOND)


def test_count_zero_yields_nothing_and_leaves_nothing_pending(sim, registered):
    assert list(registered.events(count=0)) == []
    assert raw_wait_delivers(sim, registered.handle, FIRST) == (ReturnCode.RC_SUCCESS, FIRST)


def test_a_withdrawal_before_the_wait_is_armed_is_retried(sim, node):
    # With the node not ready the call waits before it arms; the withdrawal
    # finds nothing registered yet and is retried until the call returned.
    sim.ctl("state", "--node", "0", "--value", "2")
    assert list(node.events(timeout=0.2)) == []
    assert not node.wait_for_withdrawal(1.5), "the withdrawal ended while the call could not arm"
    sim.ctl("state", "--node", "0", "--value", "1")
    assert node.wait_for_withdrawal(20)
    assert raw_wait_delivers(sim, node.handle, FIRST) == (ReturnCode.RC_SUCCESS, FIRST)


def test_a_stale_withdrawal_of_an_earlier_owner_is_passed_over(sim, caplog):
    caplog.set_level(logging.INFO, logger="libsplink")
    with libsplink.Node(0) as earlier:
        register_with_a_reset_event(sim, earlier)
        assert libsplink._lib.DeregisterForEvents(earlier.handle) == ReturnCode.RC_SUCCESS
        handle = earlier.handle
    with libsplink.Node(0) as later:
        assert later.handle == handle
        consumer = Consumer(later.events(count=1, timeout=40))

        # The first wait returns RC_DEREGISTERED at once and registers
        # afresh; an event posted after that is delivered.
        def delivered() -> bool:
            sim.event(FIRST)
            return eventually(lambda: bool(consumer.received), 1.0)

        assert eventually(delivered, 30)
        consumer.join(30)
        assert consumer.received[0].message == FIRST
    assert "a withdrawal left by an earlier owner" in caplog.text


def test_one_run_per_node_at_a_time(sim, registered):
    first = registered.events(timeout=5)
    sim.event(FIRST)
    assert next(first).message == FIRST
    with pytest.raises(RuntimeError, match="one wait per Node"):
        next(registered.events())
    first.close()
    assert raw_wait_delivers(sim, registered.handle, SECOND) == (ReturnCode.RC_SUCCESS, SECOND)


def test_closing_the_node_ends_a_blocked_run(sim, registered):
    consumer = Consumer(registered.events())
    time.sleep(0.5)
    registered.close()
    consumer.join(20)
    assert consumer.received == [] and registered.closed


def test_a_malformed_event_is_reported_and_the_run_goes_on(sim, registered, caplog):
    # The header claims 6 + 255 + 65535 bytes: more than a ring slot holds.
    sim.event(bytes.fromhex("05 ff ff ff 00 00 01 02 03"))
    sim.event(SECOND)
    with caplog.at_level(logging.WARNING, logger="libsplink"):
        events = list(registered.events(count=1, timeout=20))
    assert [event.message for event in events] == [SECOND]
    assert "RC_SYSTEM_ERROR" in caplog.text


def test_an_event_wait_failure_raises(sim, node):
    sim.ctl("state", "--node", "0", "--value", "0")
    with pytest.raises(libsplink.SplinkError) as caught:
        list(node.events(timeout=20))
    assert caught.value.rc == ReturnCode.RC_SYSTEM_ERROR
    sim.ctl("state", "--node", "0", "--value", "1")


def test_a_blocked_wait_leaves_other_threads_running(sim, registered):
    consumer = Consumer(registered.events(count=1, timeout=30))
    time.sleep(0.5)  # the wait is in the library now, looking every 3 s

    counted = []

    def count_for_a_second() -> None:
        deadline = time.monotonic() + 1.0
        steps = 0
        while time.monotonic() < deadline:
            steps += 1
        counted.append(steps)

    worker = threading.Thread(target=count_for_a_second)
    worker.start()
    worker.join(10)
    # The pure-Python loop ran while the foreign call blocked: the call
    # does not hold the GIL.
    assert counted and counted[0] > 1000
    assert consumer.thread.is_alive() and consumer.received == []
    sim.event(FIRST)
    consumer.join(20)
    assert [event.message for event in consumer.received] == [FIRST]
