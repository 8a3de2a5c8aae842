"""One run of Node.events: the RegisterForEvents calls and the withdrawal that ends them.

docs/event-wait.md describes the design, which the C++ layer follows too.
Each call runs on the Node's worker thread (one per Node, kept between
calls and runs), one call at a time and only when the caller asks for the
next event, so the caller's thread stays responsive (Ctrl-C and the run's
timeout included) while the library blocks, and no event is taken from the
ring before the caller wants it.

Ending a run follows the one protocol every client of the library uses:

* DeregisterForEvents withdraws the registration. RC_NOT_REGISTERED means the
  call in progress is not armed yet: try again, every 150 ms, until the call
  has returned. After RC_SUCCESS, wait until the call has returned (about 3 s).
* A successful withdrawal leaves EventCancel set ("pending") until a
  RegisterForEvents call on the handle reports it with RC_DEREGISTERED. When
  the run is over and one of ours is still pending (the call had already
  returned with an event or an error), one more call consumes it: it returns
  RC_DEREGISTERED at once, or delivers a reset event, which is reported.
  The next run on the handle number then finds no withdrawal waiting for it.
* A run that ends while its call is still in the library (its timeout,
  Ctrl-C) returns at once; the withdrawal finishes on a thread of its own,
  and the next run on the Node, and close(), wait for it first.
"""

from __future__ import annotations

import ctypes
import logging
import threading
import time
from collections import deque
from typing import Callable, Deque, Iterator, List, Optional, Sequence, Tuple

from . import _library
from ._codes import ReturnCode, SplinkError, code_name
from ._message import HEADER_LENGTH, Event, declared_length
from ._policy import CONSUME_GRACE, CONSUME_ROUNDS, REFUSED_IN_A_ROW, WITHDRAW_RETRY

log = logging.getLogger("libsplink")

_lib = _library.lib
# How often a stop that still waits for the library says so.
_PATIENCE_NOTE = 10.0
# The codes of a call that took a refused event (malformed, too long for the
# buffer): the run goes on, until REFUSED_IN_A_ROW of them come in a row.
REFUSED_CODES = (ReturnCode.RC_SYSTEM_ERROR, ReturnCode.RC_INVALID_BUFFER)

Outcome = Tuple[int, bytes]


class CallWorker:
    """The thread of one Node that makes its library calls, one job at a time.

    Kept for the Node's life, so that an event costs one hand-over to a
    waiting thread rather than a thread start. A daemon thread: a process
    may exit while a call blocks in the library (the exit hook closes the
    Node first, which ends the call).
    """

    def __init__(self, name: str) -> None:
        self._jobs: Deque[Optional[Callable[[], None]]] = deque()
        # Held while no job waits. A job is submitted only once the one
        # before it has returned (one call at a time on a Node), so the
        # worker has always taken the lock again by then. A bare lock
        # hands over faster than a Condition or Semaphore.
        self._no_job = threading.Lock()
        self._no_job.acquire()
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    def submit(self, job: Optional[Callable[[], None]]) -> None:
        """Runs `job` after the one before it has returned; None ends the thread."""
        self._jobs.append(job)  # deque.append is atomic
        self._no_job.release()

    def close(self) -> None:
        """Ends the thread once the job submitted last has run."""
        self.submit(None)
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def _serve(self) -> None:
        while True:
            self._no_job.acquire()
            job = self._jobs.popleft()
            if job is None:
                return
            job()


class EventWait:
    """The calls of one run on one handle, and their withdrawal."""

    def __init__(
        self, handle: int, buffer_size: int, filters: Sequence[bytes], worker: CallWorker
    ) -> None:
        self._handle = handle
        self._worker = worker
        self._buffer = (ctypes.c_ubyte * buffer_size)()
        self._filter_bytes = list(filters)  # kept alive for the library's pointers
        self._filter_count = len(filters)
        self._filters = (ctypes.c_char_p * len(filters))(*filters) if filters else None
        self._state = threading.Condition()
        self._in_call = False
        # Released once the call in progress has returned: the caller waits on
        # this bare lock rather than on the Condition, so that the worker's
        # return wakes it once instead of waking it into a lock still held.
        self._call_returned = threading.Lock()
        self._outcome: Optional[Outcome] = None  # of the last call, until taken
        self._outcome_call = 0  # which call it came from
        self._started_calls = 0  # calls are numbered from 1, one at a time
        self._returned_calls = 0
        self._returned_rc = 0  # what the last call that returned gave
        self._withdrawn_in_call = False  # a withdrawal of ours succeeded during the call
        self._pending = False  # a withdrawal of ours that no call has reported yet
        self._stopping = False
        self._withdrawer = threading.Lock()  # one withdrawing thread at a time
        self._finisher = threading.Lock()
        self._finished = False
        self._done = threading.Event()  # set once finish() has returned
        self.strays: List[Event] = []  # events taken while the run was stopping

    @property
    def stopping(self) -> bool:
        with self._state:
            return self._stopping

    @property
    def finished(self) -> bool:
        return self._finished

    # -- the calls ------------------------------------------------------------

    @property
    def in_call(self) -> bool:
        with self._state:
            return self._in_call

    def next_outcome(self, deadline: Optional[float] = None) -> Optional[Outcome]:
        """Makes one call and waits for it, until time.monotonic() reaches
        `deadline`; None once the run is stopping or the deadline passed
        (the call may then still be in the library: finish() ends it).

        With no deadline, off the main thread, the call is made on the
        calling thread itself: nothing but a withdrawal can end it early
        there, and no Ctrl-C can reach such a thread. Otherwise the Node's
        worker makes it, so that the caller stays free to give up."""
        direct = deadline is None and threading.current_thread() is not threading.main_thread()
        with self._state:
            if self._stopping or _passed(deadline):
                self._stopping = True
                return None
            call = self._start_call_locked(on_worker=not direct)
            returned = self._call_returned
        if direct:
            self._call()
        else:
            timeout = -1 if deadline is None else max(0.0, deadline - time.monotonic())
            if not returned.acquire(timeout=timeout):
                with self._state:
                    if self._returned_calls < call:
                        self._stopping = True
                        return None
        with self._state:
            # A stop may start a call of its own once this one returned:
            # take only this call's outcome.
            if self._outcome is None or self._outcome_call != call:
                return None
            outcome, self._outcome = self._outcome, None
            return outcome

    def _start_call_locked(self, on_worker: bool = True) -> int:
        """Numbers the next call and submits it to the worker (or leaves it
        to the caller, who makes it at once); needs the state lock."""
        self._in_call = True
        self._withdrawn_in_call = False
        self._outcome = None
        self._started_calls += 1
        self._call_returned = threading.Lock()
        self._call_returned.acquire()
        ctypes.memset(self._buffer, 0, len(self._buffer))
        if on_worker:
            self._worker.submit(self._call)
        return self._started_calls

    def _call(self) -> None:
        rc = _lib.RegisterForEvents(self._handle, self._buffer, self._filter_count, self._filters)
        delivered = self._delivered_bytes() if rc == ReturnCode.RC_SUCCESS else b""
        with self._state:
            self._note_return(rc)
            self._outcome = (rc, delivered)
            self._outcome_call = self._started_calls
            self._returned_calls = self._started_calls
            self._returned_rc = rc
            self._in_call = False
            returned = self._call_returned
            self._state.notify_all()
        returned.release()

    def _delivered_bytes(self) -> bytes:
        # The event as long as its header says; the library delivers at most
        # 256 bytes, so a longer claim is passed on for the caller to refuse.
        length = declared_length(ctypes.string_at(self._buffer, HEADER_LENGTH))
        return ctypes.string_at(self._buffer, min(length, len(self._buffer)))

    def _note_return(self, rc: int) -> None:
        if rc == ReturnCode.RC_DEREGISTERED:
            self._pending = False
        elif rc in (ReturnCode.RC_SUCCESS, ReturnCode.RC_INVALID_BUFFER):
            # The call ended holding the lock, which clears any earlier
            # withdrawal; ours is still pending if it came after that end.
            self._pending = self._withdrawn_in_call
        # Any other code may have come before the call armed: nothing consumed.

    # -- stopping -------------------------------------------------------------

    def request_stop(self) -> None:
        """Makes no further call and withdraws the call in progress (any thread)."""
        with self._state:
            self._stopping = True
        with self._withdrawer:
            self._withdraw_call_locked()

    def _withdraw_call_locked(self) -> None:
        """Withdraws the call in progress until it has returned; needs the withdrawer."""
        next_note = time.monotonic() + _PATIENCE_NOTE
        while True:
            with self._state:
                if not self._in_call:
                    return
                if self._withdrawn_in_call:
                    while self._in_call:
                        if not self._state.wait(_PATIENCE_NOTE):
                            log.warning(
                                "handle %d: still waiting for RegisterForEvents to return "
                                "after its withdrawal",
                                self._handle,
                            )
                    return
                call = self._started_calls
            rc = _lib.DeregisterForEvents(self._handle)
            with self._state:
                if rc == ReturnCode.RC_SUCCESS:
                    # The call may have returned before DeregisterForEvents
                    # did: its RC_DEREGISTERED then reported this withdrawal.
                    reported = (self._returned_calls == call
                                and self._returned_rc == ReturnCode.RC_DEREGISTERED)
                    self._pending = not reported
                    self._withdrawn_in_call = self._in_call
                    continue
                if rc != ReturnCode.RC_NOT_REGISTERED and time.monotonic() >= next_note:
                    log.warning(
                        "handle %d: DeregisterForEvents returned %s; trying again until "
                        "the wait has returned",
                        self._handle,
                        code_name(rc),
                    )
                    next_note = time.monotonic() + _PATIENCE_NOTE
                # Not armed yet (or the service busy): again shortly, unless
                # the call returns meanwhile.
                self._state.wait_for(lambda: not self._in_call, WITHDRAW_RETRY)

    def wait_finished(self, timeout: Optional[float]) -> bool:
        """Waits for a finish() running on another thread; False after `timeout` s."""
        return self._done.wait(timeout)

    def finish(self) -> None:
        """Ends the run: withdraws the registration and consumes our withdrawal.

        Returns once no call of this run is in progress and none of its
        withdrawals is left pending. Idempotent; any thread: one running
        on another thread is waited for.
        """
        with self._finisher:
            if self._finished:
                return
            with self._state:
                self._stopping = True
            with self._withdrawer:
                self._withdraw_call_locked()
                self._collect_stray()
                if not self._pending:
                    self._withdraw_idle_registration()
                self._consume_pending()
            self._finished = True
            self._done.set()

    def _withdraw_idle_registration(self) -> None:
        rc = _lib.DeregisterForEvents(self._handle)
        if rc == ReturnCode.RC_SUCCESS:
            with self._state:
                self._pending = True
        elif rc != ReturnCode.RC_NOT_REGISTERED:
            log.warning(
                "handle %d: DeregisterForEvents at the end of the run returned %s",
                self._handle,
                code_name(rc),
            )

    def _consume_pending(self) -> None:
        for _ in range(CONSUME_ROUNDS):
            with self._state:
                if not self._pending:
                    return
                self._start_call_locked()
                self._state.wait_for(lambda: not self._in_call, CONSUME_GRACE)
            # Still waiting: nothing was pending after all; end that call too.
            self._withdraw_call_locked()
            self._collect_stray()
        with self._state:
            if self._pending:
                log.warning(
                    "handle %d: a withdrawal may still be pending; the next event wait on "
                    "this handle number may return RC_DEREGISTERED at once",
                    self._handle,
                )

    def _collect_stray(self) -> None:
        with self._state:
            outcome, self._outcome = self._outcome, None
        if outcome is None or outcome[0] != ReturnCode.RC_SUCCESS:
            return
        try:
            event = Event.from_prefix(outcome[1])
        except ValueError:
            return
        self.strays.append(event)
        log.warning(
            "handle %d: %s taken while the event wait was stopping: %s",
            self._handle,
            f"a reset event (code {event.reset_code})" if event.is_reset else "an event",
            event.hex(),
        )


def _passed(deadline: Optional[float]) -> bool:
    return deadline is not None and time.monotonic() >= deadline


def run(
    wait: EventWait,
    timeout: Optional[float],
    count: Optional[int],
    on_end: Callable[[EventWait], None],
) -> Iterator[Event]:
    """The generator behind Node.events."""
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        delivered = 0
        first_call = True
        refused_in_a_row = 0
        while count is None or delivered < count:
            outcome = wait.next_outcome(deadline)
            if outcome is None:
                return
            rc, raw = outcome
            was_first, first_call = first_call, False
            if rc == ReturnCode.RC_SUCCESS:
                try:
                    event = Event.from_prefix(raw)
                except ValueError:
                    rc = ReturnCode.RC_SYSTEM_ERROR  # reported as a refused event below
                else:
                    refused_in_a_row = 0
                    delivered += 1
                    yield event
                    continue
            if rc == ReturnCode.RC_DEREGISTERED:
                if wait.stopping:
                    return
                if was_first:
                    # A withdrawal an earlier owner of this handle number
                    # never saw reported; the call registered afresh.
                    log.info("handle %d: a withdrawal left by an earlier owner; waiting on", wait._handle)
                    continue
                raise SplinkError(
                    rc,
                    "RegisterForEvents",
                    "the registration was withdrawn from outside this run (another thread or "
                    "process called DeregisterForEvents): start a new run if events are still wanted",
                )
            if rc in REFUSED_CODES:
                refused_in_a_row += 1
                if refused_in_a_row < REFUSED_IN_A_ROW:
                    log.warning(
                        "handle %d: RegisterForEvents returned %s: %s; waiting on",
                        wait._handle,
                        code_name(rc),
                        "an event the library refused (malformed)"
                        if rc == ReturnCode.RC_SYSTEM_ERROR
                        else "an event too long for the buffer was dropped",
                    )
                    continue
            raise SplinkError(rc, "RegisterForEvents")
    finally:
        _end_run(wait, on_end)


def _end_run(wait: EventWait, on_end: Callable[[EventWait], None]) -> None:
    """Finishes the run here when no call is in the library (the withdrawal and
    the consuming call return at once), else on a thread of its own, so that
    a run that timed out returns at its timeout and not at the call's next
    look. The next run on the Node, and close(), wait for that thread."""

    def finish_and_report() -> None:
        try:
            wait.finish()
        finally:
            on_end(wait)

    if not wait.in_call:
        finish_and_report()
        return
    threading.Thread(
        target=finish_and_report, name=f"splink-withdraw-handle-{wait._handle}", daemon=True
    ).start()
