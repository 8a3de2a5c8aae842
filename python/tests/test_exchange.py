"""Node.send and the open against the simulator: frames, replies, retries, errors."""

from __future__ import annotations

import pytest

import libsplink
from libsplink import ReturnCode


def frame_hex(message: bytes) -> str:
    """The frame as the simulator reports it: big-endian L, the message, the check byte
    (compared without regard to the case of the hex digits)."""
    length = len(message) + 1
    check = (-sum(message)) % 256
    return (bytes([length >> 8, length & 0xFF]) + message + bytes([check])).hex(" ")


@pytest.mark.parametrize(
    "request_bytes",
    [
        bytes.fromhex("01 02 00 00 00 00 10 01"),
        bytes.fromhex("01 02 02 00 7f 00 20 40 07 08"),  # a nonzero Status goes out as given
        bytes(libsplink.Message(1, b"\x10", b"ab" * 150)),  # DataLength 300: 2c 01
        bytes(libsplink.Message(1, bytes(range(1, 256)), bytes(range(256)) * 14 + bytes(250))),  # 4095 bytes
    ],
    ids=["default", "command-and-data", "data-length-300", "largest"],
)
def test_send_goes_out_byte_for_byte_and_returns_the_echo(sim, node, request_bytes):
    reply = node.send(request_bytes)
    # The simulator echoes a message it has no canned reply for, Status 0.
    assert reply == request_bytes[:4] + b"\x00" + request_bytes[5:]
    stats = sim.stats()
    assert stats["requests"][0] == 1
    assert stats["last_frame"][0].lower() == frame_hex(request_bytes)


def test_send_takes_a_message_object(node):
    assert node.send(libsplink.Message(1, b"\x10\x01")) == bytes.fromhex("01 02 00 00 00 00 10 01")


def test_send_returns_a_canned_reply(sim, node):
    sim.ctl("canned", "--node", "0", "--command", "30", "--reply", "050204000000300176312e32")
    assert node.send(libsplink.Message(1, b"\x30")) == bytes.fromhex("050204000000300176312e32")


def test_a_22_once_is_retried_after_the_pause(sim, node):
    sim.ctl("fail", "--node", "0", "--status", "22", "--count", "1")
    assert node.send(bytes.fromhex("01 01 00 00 00 00 42")) == bytes.fromhex("01 01 00 00 00 00 42")
    assert sim.stats()["requests"][0] == 2  # the request went out twice


def test_node_count_and_node_properties(sim, node):
    assert libsplink.node_count() == 2
    assert (node.node, node.buffer_kb, node.closed) == (0, 4, False)
    assert 1 <= node.handle <= 255
    sim.ctl("spcount", "--value", "0")
    assert libsplink.node_count() == 0  # the query does not wait
    sim.ctl("spcount", "--value", "2")


def test_context_manager_closes_and_close_is_idempotent(sim):
    with libsplink.Node(1, buffer_kb=8) as node:
        handle = node.handle
    assert node.closed
    node.close()
    with pytest.raises(ValueError, match="closed"):
        node.send(bytes.fromhex("01 00 00 00 00 00"))
    with libsplink.Node(1) as again:  # the handle number was given back
        assert again.handle == handle


@pytest.mark.parametrize(
    "node_number, buffer_kb, code",
    [
        (16, 4, ReturnCode.RC_OPEN_FAILED),
        (-1, 4, ReturnCode.RC_OPEN_FAILED),
        (0, 0, ReturnCode.RC_INVALID_BUFFER),
        (0, 33, ReturnCode.RC_INVALID_BUFFER),
    ],
)
def test_the_open_raises_the_library_code(sim, node_number, buffer_kb, code):
    with pytest.raises(libsplink.SplinkError) as caught:
        libsplink.Node(node_number, buffer_kb)
    assert caught.value.rc == code
    assert caught.value.name == code.name
    assert caught.value.call == "OpenSPDriverNode"


def test_a_second_node_object_on_the_same_node_is_refused(node):
    with pytest.raises(libsplink.SplinkError) as caught:
        libsplink.Node(0)
    assert caught.value.rc == ReturnCode.RC_ALREADY_OPEN
    assert "use that Node" in str(caught.value)


@pytest.mark.parametrize(
    "request_bytes, complaint",
    [
        (b"\x01\x02\x00", "6-byte header"),
        (bytes.fromhex("01 02 00 00 00 00 10"), "claims 8 bytes"),
        (bytes(libsplink.Message(1, b"\x10", bytes(4089))), "at most 4095 bytes"),
    ],
)
def test_a_malformed_request_is_refused_before_the_library(sim, node, request_bytes, complaint):
    with pytest.raises(ValueError, match=complaint):
        node.send(request_bytes)
    assert sim.stats()["requests"][0] == 0


def test_an_sp_that_keeps_failing_gives_rc_timeout(sim, node):
    # The library declares a reset after five failures; the simulator ends it.
    sim.ctl("reset-autoclear", "--ms", "100")
    sim.ctl("fail", "--node", "0", "--status", "3", "--count", "all")
    with pytest.raises(libsplink.SplinkError) as caught:
        node.send(bytes.fromhex("01 01 00 00 00 00 42"))
    assert (caught.value.rc, caught.value.name) == (ReturnCode.RC_TIMEOUT, "RC_TIMEOUT")
    assert "retry later" in str(caught.value)
    assert sim.stats()["requests"][0] == 5


def test_a_reply_whose_header_claims_more_than_an_exchange_delivers_is_refused(sim, node):
    sim.ctl("canned", "--node", "0", "--command", "31", "--reply", "05ffffff000031")
    with pytest.raises(libsplink.SplinkError) as caught:
        node.send(libsplink.Message(1, b"\x31"))
    assert caught.value.rc == ReturnCode.RC_SYSTEM_ERROR
    assert "malformed reply" in str(caught.value)


def test_a_reply_longer_than_the_buffer_gives_rc_invalid_buffer(sim):
    reply = bytes(libsplink.Message(5, b"\x32", bytes(1100)))
    sim.ctl("canned", "--node", "1", "--command", "32", "--reply", reply.hex())
    with libsplink.Node(1, buffer_kb=1) as small:
        with pytest.raises(libsplink.SplinkError) as caught:
            small.send(libsplink.Message(1, b"\x32"))
        assert caught.value.rc == ReturnCode.RC_INVALID_BUFFER
    with libsplink.Node(1, buffer_kb=2) as large:
        assert large.send(libsplink.Message(1, b"\x32")) == reply
