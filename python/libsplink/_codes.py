"""The library's return codes and the exception that carries a failing one."""

from __future__ import annotations

import enum


class ReturnCode(enum.IntEnum):
    """Return codes of the library's operations (the RC_ values of splink.h)."""

    RC_SUCCESS = 0
    RC_INVALID_HANDLE = 1
    RC_TIMEOUT = 2
    RC_OPEN_FAILED = 4
    RC_CLOSE_FAILED = 5
    RC_ALREADY_WAITING = 6
    RC_NOT_REGISTERED = 7
    RC_SYSTEM_ERROR = 8
    RC_INVALID_BUFFER = 9
    RC_DEREGISTERED = 10
    RC_ALREADY_OPEN = 14
    RC_HB_ALREADY_REGISTERED = 15
    RC_HB_FAILED = 17
    RC_HB_NOT_REGISTERED = 18


# What the caller can do about each code, as the header documents it.
_ADVICE: dict[int, str] = {
    ReturnCode.RC_INVALID_HANDLE: "the handle is not open in this process: fix the call or open a Node",
    ReturnCode.RC_TIMEOUT: (
        "the relay service was not ready, the lock file stayed taken or the service did not "
        "answer: retry later, once the relay service is up (a lock file that stays was left "
        "by a crashed process and must be removed)"
    ),
    ReturnCode.RC_OPEN_FAILED: (
        "the node does not exist (0 to 15), is not ready, or every handle is taken: "
        "retry when the node is ready or a handle was closed"
    ),
    ReturnCode.RC_CLOSE_FAILED: (
        "the relay service was not ready or the lock file stayed taken; the handle is "
        "still open: retry the close later"
    ),
    ReturnCode.RC_ALREADY_WAITING: (
        "another event wait is in progress on this handle: do not start a second one"
    ),
    ReturnCode.RC_NOT_REGISTERED: "the handle is not registered for events: nothing to undo",
    ReturnCode.RC_SYSTEM_ERROR: (
        "the segment is unavailable, the node is unusable, the lock file stayed taken, or "
        "the relay service left data the library refuses to use: check the relay service"
    ),
    ReturnCode.RC_INVALID_BUFFER: (
        "the request is malformed, or the reply or event was too long for the handle's "
        "buffer: fix the request, or open the Node with a larger buffer_kb"
    ),
    ReturnCode.RC_DEREGISTERED: "the event registration was withdrawn: stop waiting",
    ReturnCode.RC_ALREADY_OPEN: (
        "this process already holds a handle on the node: use that Node"
    ),
    ReturnCode.RC_HB_ALREADY_REGISTERED: "a heartbeat already runs on this handle",
    ReturnCode.RC_HB_FAILED: (
        "a heartbeat exchange failed or its reply Status was not 0: check the SP, then "
        "start the heartbeat again"
    ),
    ReturnCode.RC_HB_NOT_REGISTERED: "no heartbeat runs on this handle",
}


def code_name(rc: int) -> str:
    """The code's name ("RC_TIMEOUT"), or "RC_UNKNOWN" for any other value."""
    try:
        return ReturnCode(rc).name
    except ValueError:
        return "RC_UNKNOWN"


class SplinkError(Exception):
    """A library call returned a code other than RC_SUCCESS.

    Attributes:
        rc: the code, an int (a ReturnCode member when it is a known one).
        name: the code's name, e.g. "RC_OPEN_FAILED".
        call: the library function that returned it, e.g. "OpenSPDriverNode".
    """

    def __init__(self, rc: int, call: str, detail: str | None = None) -> None:
        self.rc: int = ReturnCode(rc) if rc in ReturnCode._value2member_map_ else rc
        self.name: str = code_name(rc)
        self.call: str = call
        self.detail: str | None = detail
        advice = detail or _ADVICE.get(self.rc, "an unknown return code: check the library version")
        super().__init__(f"{call}: {self.name} ({int(rc)}): {advice}")

    def __reduce__(self) -> tuple[type[SplinkError], tuple[int, str, str | None]]:
        # Picklable despite the extra constructor arguments.
        return (type(self), (int(self.rc), self.call, self.detail))


def check(rc: int, call: str) -> None:
    """Raises SplinkError unless rc is RC_SUCCESS."""
    if rc != ReturnCode.RC_SUCCESS:
        raise SplinkError(rc, call)
