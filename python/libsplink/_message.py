"""Service-processor messages: a 6-byte header, the command bytes, the data bytes.

Header: Type, CommandLength, DataLength (16 bits, little-endian), Status, one
reserved byte. Requests, replies and events all have this form; the message
is exactly 6 + CommandLength + DataLength bytes long.
"""

from __future__ import annotations

import dataclasses
from typing import Optional, Type, TypeVar, Union

HEADER_LENGTH = 6
MAX_COMMAND_LENGTH = 255
MAX_DATA_LENGTH = 65535

BytesLike = Union[bytes, bytearray, memoryview]
# The parsers give an instance of the class they are called on (Event.parse an Event).
_MessageT = TypeVar("_MessageT", bound="Message")

# The library's reset event, exactly as the library builds it:
# 05 03 01 00 00 00 05 02 10 CODE. Type 5, CommandLength 3, DataLength 1,
# command 05 02 10, one data byte (Status and reserved aside); a node's event
# with that Type and command but other data is an ordinary event. The C++
# rules (protocol/message.h) are the same; python/tests/test_message.py runs
# one table of messages through both.
_RESET_TYPE = 5
_RESET_COMMAND = bytes([5, 2, 16])
_RESET_DATA_LENGTH = 1


def declared_length(raw: BytesLike) -> int:
    """The length the header at the start of `raw` claims: 6 + CommandLength + DataLength."""
    raw = bytes(raw[:HEADER_LENGTH])
    if len(raw) < HEADER_LENGTH:
        raise ValueError(f"a message needs a {HEADER_LENGTH}-byte header, got {len(raw)} bytes")
    return HEADER_LENGTH + raw[1] + raw[2] + 256 * raw[3]


def _byte(name: str, value: int) -> None:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 255:
        raise ValueError(f"{name} must be an int from 0 to 255, got {value!r}")


@dataclasses.dataclass(frozen=True)
class Message:
    """One service-processor message; bytes(message) gives its wire form."""

    type: int
    command: bytes = b""
    data: bytes = b""
    status: int = 0
    reserved: int = 0

    def __post_init__(self) -> None:
        for name in ("type", "status", "reserved"):
            _byte(name, getattr(self, name))
        for name, limit in (("command", MAX_COMMAND_LENGTH), ("data", MAX_DATA_LENGTH)):
            value = getattr(self, name)
            if not isinstance(value, (bytes, bytearray, memoryview)):
                raise TypeError(f"{name} must be bytes, got {type(value).__name__}")
            value = bytes(value)
            if len(value) > limit:
                raise ValueError(f"{name} holds at most {limit} bytes, got {len(value)}")
            object.__setattr__(self, name, value)

    @property
    def command_length(self) -> int:
        return len(self.command)

    @property
    def data_length(self) -> int:
        return len(self.data)

    @property
    def length(self) -> int:
        """The whole message's length in bytes, header included."""
        return HEADER_LENGTH + len(self.command) + len(self.data)

    def to_bytes(self) -> bytes:
        header = bytes(
            [
                self.type,
                len(self.command),
                len(self.data) & 0xFF,
                len(self.data) >> 8,
                self.status,
                self.reserved,
            ]
        )
        return header + self.command + self.data

    def __bytes__(self) -> bytes:
        return self.to_bytes()

    def hex(self, separator: str = " ") -> str:
        return self.to_bytes().hex(separator)

    @classmethod
    def parse(cls: Type[_MessageT], raw: BytesLike) -> _MessageT:
        """The message `raw` holds, which must be exactly as long as its header says."""
        raw = bytes(raw)
        length = declared_length(raw)
        if length != len(raw):
            raise ValueError(
                f"the header claims {length} bytes (6 + CommandLength {raw[1]} + "
                f"DataLength {raw[2] + 256 * raw[3]}), but the message has {len(raw)}"
            )
        return cls._from_checked(raw)

    @classmethod
    def from_prefix(cls: Type[_MessageT], raw: BytesLike) -> _MessageT:
        """The message at the start of `raw`; bytes after it are ignored."""
        raw = bytes(raw)
        length = declared_length(raw)
        if length > len(raw):
            raise ValueError(f"the header claims {length} bytes, but only {len(raw)} are there")
        return cls._from_checked(raw[:length])

    @classmethod
    def _from_checked(cls: Type[_MessageT], raw: bytes) -> _MessageT:
        command_end = HEADER_LENGTH + raw[1]
        return cls(
            type=raw[0],
            command=raw[HEADER_LENGTH:command_end],
            data=raw[command_end:],
            status=raw[4],
            reserved=raw[5],
        )


@dataclasses.dataclass(frozen=True)
class Event(Message):
    """One event a node raised, or the library's reset event (is_reset)."""

    @property
    def message(self) -> bytes:
        """The whole event message as the library delivered it."""
        return self.to_bytes()

    @property
    def is_reset(self) -> bool:
        """True for the reset event: Type 5, command 05 02 10, exactly one data byte."""
        return (
            self.type == _RESET_TYPE
            and self.command == _RESET_COMMAND
            and len(self.data) == _RESET_DATA_LENGTH
        )

    @property
    def reset_code(self) -> Optional[int]:
        """The reset event's data byte (the low byte of the service's code); None otherwise."""
        return self.data[0] if self.is_reset else None
