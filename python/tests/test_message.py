"""Message, Event, ReturnCode and SplinkError, and loading the library: no simulator."""

from __future__ import annotations

import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import libsplink
from conftest import SOURCE_DIR


@pytest.mark.parametrize(
    "message, wire",
    [
        (libsplink.Message(type=1, command=b"\x10\x01"), "01 02 00 00 00 00 10 01"),
        (libsplink.Message(2, b"\x04\x03\x06"), "02 03 00 00 00 00 04 03 06"),
        (libsplink.Message(1, b"\x20\x40", b"\x07\x08", status=3, reserved=9), "01 02 02 00 03 09 20 40 07 08"),
        (libsplink.Message(5), "05 00 00 00 00 00"),
    ],
)
def test_message_builds_its_wire_form_and_parses_it_back(message, wire):
    assert message.hex() == wire
    assert bytes(message) == bytes.fromhex(wire)
    assert libsplink.Message.parse(bytes.fromhex(wire)) == message
    assert message.length == len(bytes(message))


def test_data_length_is_little_endian():
    message = libsplink.Message(1, b"\x10\x20\x30", bytes(300))
    raw = bytes(message)
    assert raw[1:4] == b"\x03\x2c\x01"
    assert len(raw) == 309 == message.length
    assert (message.command_length, message.data_length) == (3, 300)


@pytest.mark.parametrize(
    "raw, complaint",
    [
        (b"", "6-byte header"),
        (b"\x01\x02\x00\x00\x00", "6-byte header"),
        (b"\x01\x02\x00\x00\x00\x00\x10", "claims 8 bytes"),
        (b"\x01\x00\x00\x00\x00\x00\xff", "claims 6 bytes"),
        (b"\x01\x00\x2c\x01\x00\x00" + bytes(299), "claims 306 bytes"),
    ],
)
def test_parse_refuses_a_length_the_header_does_not_claim(raw, complaint):
    with pytest.raises(ValueError, match=complaint):
        libsplink.Message.parse(raw)


def test_from_prefix_takes_the_message_at_the_start():
    raw = bytes.fromhex("05 02 01 00 00 00 01 02 ff") + bytes(20)
    message = libsplink.Message.from_prefix(raw)
    assert (message.type, message.command, message.data) == (5, b"\x01\x02", b"\xff")
    with pytest.raises(ValueError, match="only 8 are there"):
        libsplink.Message.from_prefix(raw[:8])


@pytest.mark.parametrize(
    "fields, error",
    [
        (dict(type=256), ValueError),
        (dict(type=-1), ValueError),
        (dict(type=1, status=300), ValueError),
        (dict(type=True), ValueError),
        (dict(type=1, command=bytes(256)), ValueError),
        (dict(type=1, data=bytes(65536)), ValueError),
        (dict(type=1, command="10 01"), TypeError),
    ],
)
def test_message_refuses_fields_the_header_cannot_carry(fields, error):
    with pytest.raises(error):
        libsplink.Message(**fields)


def test_the_reset_event_is_recognised():
    reset = libsplink.Event.parse(bytes([5, 3, 1, 0, 0, 0, 5, 2, 16, 7]))
    assert reset.is_reset and reset.reset_code == 7
    assert reset.message == bytes([5, 3, 1, 0, 0, 0, 5, 2, 16, 7])
    ordinary = libsplink.Event.parse(bytes.fromhex("05 03 00 00 00 00 0a 0b 0c"))
    assert not ordinary.is_reset and ordinary.reset_code is None
    assert (ordinary.type, ordinary.command, ordinary.data) == (5, b"\x0a\x0b\x0c", b"")


MESSAGE_CASES = SOURCE_DIR / "protocol" / "tests" / "message_cases.txt"


def table_bytes(tokens):
    """The table's hex notation: "ab" one byte, "ab*3" three, "-" none."""
    raw = b""
    for token in tokens:
        if token != "-":
            byte, _, count = token.partition("*")
            raw += bytes.fromhex(byte) * int(count or 1)
    return raw


def message_cases():
    cases = []
    for line in MESSAGE_CASES.read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            cases.append((line, table_bytes(fields[3:])))
    return cases


def python_verdict(raw):
    """What the Python module makes of `raw`, in the table's notation."""
    try:
        libsplink.Message.parse(raw)
        exact = "yes"
    except ValueError:
        exact = "no"
    try:
        event = libsplink.Event.from_prefix(raw)
    except ValueError:
        return f"{exact} none -"
    reset = "-" if event.reset_code is None else f"{event.reset_code:02x}"
    return f"{exact} {event.length} {reset}"


def test_python_and_cpp_rules_agree_on_one_table_of_messages():
    verdicts = os.environ.get("SPLINK_MESSAGE_VERDICTS")
    assert verdicts, "SPLINK_MESSAGE_VERDICTS names protocol_message_verdicts (CTest sets it)"
    cpp = subprocess.run([verdicts, str(MESSAGE_CASES)], capture_output=True, text=True, check=True)
    cpp_verdicts = cpp.stdout.splitlines()
    cases = message_cases()
    assert len(cases) >= 20 and len(cpp_verdicts) == len(cases)
    for (line, raw), cpp_verdict in zip(cases, cpp_verdicts):
        assert python_verdict(raw) == cpp_verdict, line


@pytest.mark.parametrize(
    "wire, code",
    [
        ("05 03 01 00 00 00 05 02 10 07", 7),
        ("05 03 02 00 00 00 05 02 10 07 08", None),
        ("05 03 00 00 00 00 05 02 10", None),
        ("04 03 01 00 00 00 05 02 10 07", None),
        ("05 03 01 00 00 00 05 02 11 07", None),
    ],
)
def test_only_the_librarys_exact_reset_event_is_one(wire, code):
    event = libsplink.Event.parse(bytes.fromhex(wire))
    assert event.reset_code == code
    assert event.is_reset == (code is not None)


def header_return_codes():
    text = (SOURCE_DIR / "include" / "splink.h").read_text()
    return {name: int(value) for name, value in re.findall(r"^\s*(RC_[A-Z_]+) = (\d+),?", text, re.M)}


def test_return_codes_are_those_of_the_header():
    codes = header_return_codes()
    assert len(codes) == 14
    assert {code.name: int(code) for code in libsplink.ReturnCode} == codes


def test_splink_error_names_the_code_and_says_what_to_do():
    error = libsplink.SplinkError(4, "OpenSPDriverNode")
    assert error.rc == libsplink.ReturnCode.RC_OPEN_FAILED and error.rc == 4
    assert error.name == "RC_OPEN_FAILED"
    assert error.call == "OpenSPDriverNode"
    assert str(error).startswith("OpenSPDriverNode: RC_OPEN_FAILED (4): ")
    assert "retry" in str(error)
    unknown = libsplink.SplinkError(99, "SystemDataIO")
    assert (unknown.rc, unknown.name) == (99, "RC_UNKNOWN")
    copy = pickle.loads(pickle.dumps(libsplink.SplinkError(2, "CloseSPDriver", "custom advice")))
    assert (copy.rc, copy.call, str(copy)) == (2, "CloseSPDriver", "CloseSPDriver: RC_TIMEOUT (2): custom advice")
    assert isinstance(error, Exception)


@pytest.mark.parametrize(
    "library, complaint",
    [
        ("/nonexistent/libsplink.so.1", "cannot load the C library '/nonexistent/libsplink.so.1' (from SPLINK_LIBRARY)"),
        ("libc.so.6", "is not the splink library: it has no function OpenSPDriverNode"),
    ],
)
def test_import_fails_clearly_without_the_library(library, complaint, monkeypatch):
    monkeypatch.setenv("SPLINK_LIBRARY", library)
    result = subprocess.run(
        [sys.executable, "-c", "import libsplink"],
        capture_output=True,
        text=True,
        cwd=SOURCE_DIR / "python",
    )
    assert result.returncode == 1
    last_line = result.stderr.strip().splitlines()[-1]
    assert last_line.startswith("ImportError: splink: ")
    assert complaint in last_line
    assert "set SPLINK_LIBRARY to the path of libsplink.so.1" in last_line


def test_without_the_variable_the_soname_is_found_through_the_linker_search(monkeypatch):
    library = Path(os.environ["SPLINK_LIBRARY"]).resolve()
    monkeypatch.delenv("SPLINK_LIBRARY")
    monkeypatch.setenv("LD_LIBRARY_PATH", str(library.parent))
    program = "import os, libsplink; print(libsplink._lib._name); print(open('/proc/self/maps').read())"
    result = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, cwd=SOURCE_DIR / "python"
    )
    assert result.returncode == 0, result.stderr
    name, maps = result.stdout.split("\n", 1)
    assert name == "libsplink.so.1"
    assert str(library.parent) in maps
