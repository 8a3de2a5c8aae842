"""The reverse heartbeat on a thread of its own, how to stop it, and its beats.

RegisterForReverseHBReport blocks its thread for as long as the heartbeat
runs. DeRegisterForReverseHB, from another thread, clears the mark; the loop
sees that after its 5 s pause (or once the beat in progress returns) and the
call returns RC_SUCCESS. RC_HB_NOT_REGISTERED from the deregistration means
the call has not set the mark yet: try again until the call has returned.
A mark already set when the heartbeat starts is stale (one heartbeat per
Node runs at a time): it is cleared once and the heartbeat started again,
as the C++ layer does (docs/event-wait.md).

Each beat the library makes is handed to the caller's on_beat as a Beat, on
the heartbeat's thread, right after the beat's exchange. An exception from
on_beat must not propagate into the library's C frames (ctypes would print
it and drop it, and the loop would go on): the first one is kept, the
heartbeat is deregistered from the report, so the loop ends after that beat,
and stop() and Node.heartbeat() raise it once the library call has returned.
"""

from __future__ import annotations

import logging
import threading
import time
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional

from . import _library
from ._codes import ReturnCode, SplinkError, code_name
from ._policy import WITHDRAW_RETRY

log = logging.getLogger("libsplink")

_lib = _library.lib
_PATIENCE_NOTE = 10.0


class Beat(NamedTuple):
    """One heartbeat's outcome, as the library reports it.

    rc: the beat's exchange (SystemDataIO) code, a ReturnCode when it is a
    known one. reply_status: the reply's Status byte (0 to 255) when rc is
    RC_SUCCESS, else -1 (no whole reply).
    """

    rc: int
    reply_status: int

    @property
    def answered(self) -> bool:
        """Whether the SP answered the beat: success and reply Status 0."""
        return self.rc == ReturnCode.RC_SUCCESS and self.reply_status == 0

    @property
    def name(self) -> str:
        """The name of rc, e.g. "RC_TIMEOUT"."""
        return code_name(self.rc)


OnBeat = Callable[[Beat], Any]


def _beat(rc: int, reply_status: int) -> Beat:
    return Beat(ReturnCode(rc) if rc in ReturnCode._value2member_map_ else rc, reply_status)


class Heartbeat:
    """A running reverse heartbeat; Node.start_heartbeat() makes one.

    stop() ends it and waits until the library call has returned; it raises
    what on_beat raised, if it did, else SplinkError if the heartbeat had
    failed on its own. Also a context manager that stops the heartbeat on
    exit.
    """

    def __init__(
        self,
        handle: int,
        on_end: Callable[["Heartbeat"], None],
        on_beat: Optional[OnBeat] = None,
    ) -> None:
        self._handle = handle
        self._on_end = on_end
        self._on_beat = on_beat
        self._raised: Optional[BaseException] = None
        # The C function the library calls back (a null one without
        # on_beat). The Heartbeat keeps it, and _run holds it for the whole
        # library call: freed while that call runs, the library would call
        # into released memory.
        self._report = (
            _library.NO_BEAT_REPORT if on_beat is None else _library.BEAT_REPORT(self._report_beat)
        )
        self._state = threading.Condition()
        self._running = True
        self._stopping = False
        self._rc: Optional[int] = None
        self._stopper = threading.Lock()
        self._thread = threading.Thread(
            target=self._run, name=f"splink-heartbeat-handle-{handle}", daemon=True
        )
        self._thread.start()

    @property
    def running(self) -> bool:
        """True until the library call has returned."""
        with self._state:
            return self._running

    @property
    def error(self) -> Optional[SplinkError]:
        """The failure the heartbeat ended with, if it failed; None otherwise."""
        with self._state:
            rc = self._rc
        if rc is None or rc == ReturnCode.RC_SUCCESS:
            return None
        return SplinkError(rc, "RegisterForReverseHBReport")

    @property
    def callback_error(self) -> Optional[BaseException]:
        """What on_beat raised, which ended the heartbeat; None if it raised nothing."""
        with self._state:
            return self._raised

    def _report_beat(self, context: Optional[int], rc: int, reply_status: int) -> None:
        # Called by the library on this heartbeat's thread, with no lock
        # held; nothing may propagate from here into the C frames.
        if self.callback_error is None:
            assert self._on_beat is not None
            try:
                self._on_beat(_beat(rc, reply_status))
                return
            except BaseException as raised:
                with self._state:
                    self._raised = raised
        # Ends the loop after this beat; made again at the next beat if it
        # did not go through (the relay service not ready, the lock busy).
        _lib.DeRegisterForReverseHB(self._handle)

    def _register(self, report: Any) -> int:
        return int(_lib.RegisterForReverseHBReport(self._handle, report, None))

    def _run(self) -> None:
        report = self._report  # held until the library call has returned
        rc = self._register(report)
        if rc == ReturnCode.RC_HB_ALREADY_REGISTERED:
            # The mark of an earlier heartbeat on this handle number that
            # failed and was never deregistered: clear it and start again.
            log.info("handle %d: clearing a heartbeat mark left behind", self._handle)
            _lib.DeRegisterForReverseHB(self._handle)
            rc = ReturnCode.RC_SUCCESS if self.stopping else self._register(report)
        if rc == ReturnCode.RC_HB_FAILED:
            # The mark stays set after a failure: clear it, so that the next
            # heartbeat on the handle can start.
            _lib.DeRegisterForReverseHB(self._handle)
        with self._state:
            self._rc = rc
            self._running = False
            self._state.notify_all()
        self._on_end(self)

    @property
    def stopping(self) -> bool:
        with self._state:
            return self._stopping

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the heartbeat has ended; False if it still runs after `timeout` s."""
        with self._state:
            return self._state.wait_for(lambda: not self._running, timeout)

    def stop(self) -> None:
        """Stops the heartbeat and waits until it has ended (up to about 5 s).

        Raises what on_beat raised, if it did (that ended the heartbeat).
        Else raises SplinkError if it had failed before the stop
        (RC_HB_FAILED: a beat failed; the mark is already cleared, so a new
        heartbeat can start).
        """
        self._withdraw()
        self._thread.join()
        self.raise_failure()

    def raise_failure(self) -> None:
        """Raises what ended the heartbeat: on_beat's exception, else its SplinkError."""
        raised = self.callback_error
        if raised is not None:
            raise raised
        error = self.error
        if error is not None:
            raise error

    def _withdraw(self) -> None:
        with self._state:
            self._stopping = True
        with self._stopper:
            next_note = time.monotonic() + _PATIENCE_NOTE
            while self.running:
                rc = _lib.DeRegisterForReverseHB(self._handle)
                if rc == ReturnCode.RC_SUCCESS:
                    while not self.wait(_PATIENCE_NOTE):
                        log.warning(
                            "handle %d: still waiting for the heartbeat to return after "
                            "its deregistration",
                            self._handle,
                        )
                    return
                if rc != ReturnCode.RC_HB_NOT_REGISTERED and time.monotonic() >= next_note:
                    log.warning(
                        "handle %d: DeRegisterForReverseHB returned %s; trying again",
                        self._handle,
                        code_name(rc),
                    )
                    next_note = time.monotonic() + _PATIENCE_NOTE
                # Not registered yet, or the service busy: again shortly.
                self.wait(WITHDRAW_RETRY)

    def __enter__(self) -> "Heartbeat":
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if exc_type is None:
            self.stop()
        else:
            self._withdraw()
            self._thread.join()
