"""Node: a handle on one SP node, with its exchanges, event waits and heartbeat."""

from __future__ import annotations

import ctypes
import logging
import sys
import threading
import warnings
import weakref
from types import TracebackType
from typing import Iterable, Iterator, Optional, Union

from . import _library
from ._codes import ReturnCode, SplinkError, check
from ._events import CallWorker, EventWait, run
from ._heartbeat import Heartbeat, OnBeat
from ._message import HEADER_LENGTH, BytesLike, Event, Message, declared_length

log = logging.getLogger("libsplink")

_lib = _library.lib
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_MAX_FILTERS = 2**15 - 1  # filterCount is a 16-bit signed int

_open_nodes: "weakref.WeakSet[Node]" = weakref.WeakSet()
# Dropped Nodes whose close failed: kept, so that the exit hook tries again.
_close_failed: "list[Node]" = []


def _int_argument(name: str, value: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not _INT_MIN <= value <= _INT_MAX:
        raise ValueError(f"{name} {value} does not fit a C int")
    return value


def node_count() -> int:
    """How many SP nodes the relay service has found (0 while it has none).

    It neither waits nor takes the lock file. Raises SplinkError
    (RC_SYSTEM_ERROR) when the shared segment cannot be attached.
    """
    count = ctypes.c_int(0)
    check(_lib.OpenSPDriverNode(None, 1, 0, ctypes.byref(count), 0), "OpenSPDriverNode")
    return count.value


def _filter_bytes(filters: Iterable[BytesLike]) -> list[bytes]:
    if isinstance(filters, (bytes, bytearray, memoryview)):
        raise TypeError("filters is a sequence of byte strings, e.g. [b'\\x0a\\x0b'], not one")
    result = []
    for entry in filters:
        if not isinstance(entry, (bytes, bytearray, memoryview)):
            raise TypeError(f"a filter must be bytes, got {type(entry).__name__}")
        entry = bytes(entry)
        # The library compares zero-terminated strings: a zero byte would cut
        # the filter short, and an empty one matches nearly nothing useful.
        if not entry or 0 in entry:
            raise ValueError(f"a filter must be 1 or more nonzero bytes, got {entry!r}")
        result.append(entry)
    if len(result) > _MAX_FILTERS:
        raise ValueError(f"at most {_MAX_FILTERS} filters")
    return result


class Node:
    """A handle on one SP node, opened on construction.

    Use it as a context manager, or call close(). The handle belongs to this
    process; a process holds at most one handle per node (RC_ALREADY_OPEN).
    Opening waits for the relay service (up to about 134 s) and raises
    SplinkError when the library refuses. The open and send() run on the
    calling thread (other threads run on; Ctrl-C takes effect once the call
    has returned): unlike a wait, they cannot be withdrawn. A Node collected
    while still open is closed then, with a ResourceWarning.
    """

    def __init__(self, node: int, buffer_kb: int = 4) -> None:
        _int_argument("node", node)
        _int_argument("buffer_kb", buffer_kb)
        handle = ctypes.c_int(0)
        check(_lib.OpenSPDriverNode(ctypes.byref(handle), buffer_kb, node, None, 0), "OpenSPDriverNode")
        self._handle = handle.value
        self._node = node
        self._buffer_kb = buffer_kb
        self._lock = threading.Lock()
        self._closed = False
        self._event_wait: Optional[EventWait] = None
        self._worker: Optional[CallWorker] = None  # started by the first events() run
        self._heartbeat: Optional[Heartbeat] = None
        #: Events a stopping event wait took from the ring and could not hand
        #: out any more (each is also logged as a warning on logger "libsplink").
        self.stray_events: list[Event] = []
        _open_nodes.add(self)

    # -- properties -----------------------------------------------------------

    @property
    def handle(self) -> int:
        """The library's handle, 1 to 255."""
        return self._handle

    @property
    def node(self) -> int:
        return self._node

    @property
    def buffer_kb(self) -> int:
        return self._buffer_kb

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"handle {self._handle}"
        return f"<libsplink.Node node {self._node}, {state}, {self._buffer_kb} KB>"

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"Node {self._node}: the handle is closed")

    # -- commands -------------------------------------------------------------

    def send(self, request: Union[bytes, bytearray, memoryview, Message]) -> bytes:
        """Sends one message and returns the reply, sized from its header.

        The request must be a whole message (6 + CommandLength + DataLength
        bytes, at most 4095), else ValueError. Blocks until the reply comes:
        20 ms and more; the library retries busy nodes (5 s apart) and gives
        up with RC_TIMEOUT. Raises SplinkError for any code but RC_SUCCESS;
        with RC_INVALID_BUFFER after a request was sent, the SP did carry it
        out but the reply was longer than the handle's buffer.
        """
        self._check_open()
        raw = bytes(request)
        Message.parse(raw)  # checks the header against the length
        if len(raw) > _library.MAX_REQUEST_LENGTH:
            raise ValueError(
                f"a request holds at most {_library.MAX_REQUEST_LENGTH} bytes, got {len(raw)}"
            )
        # The library copies up to the segment's BufferSize, never more than
        # 4262 bytes; any local process can raise that word, so the buffer is
        # never smaller than 4262 bytes.
        buffer_size = self._buffer_kb * 1024
        buffer = (ctypes.c_ubyte * max(buffer_size, _library.MAX_REPLY_LENGTH, len(raw)))()
        ctypes.memmove(buffer, raw, len(raw))
        check(_lib.SystemDataIO(self._handle, buffer, 0), "SystemDataIO")
        length = declared_length(ctypes.string_at(buffer, HEADER_LENGTH))
        delivered_at_most = min(buffer_size, _library.MAX_REPLY_LENGTH)
        if length > delivered_at_most:
            raise SplinkError(
                ReturnCode.RC_SYSTEM_ERROR,
                "SystemDataIO",
                f"the reply's header claims {length} bytes, more than the {delivered_at_most} "
                "an exchange delivers to this handle: the relay service left a malformed reply",
            )
        return ctypes.string_at(buffer, length)

    # -- events ---------------------------------------------------------------

    def events(
        self,
        filters: Iterable[BytesLike] = (),
        timeout: Optional[float] = None,
        count: Optional[int] = None,
    ) -> Iterator[Event]:
        """A generator of the node's events, one library wait per event.

        filters: command bytes of events to pass over (the library compares
        the event's first CommandLength command bytes with each filter). The
        reset event passes every filter.
        timeout: seconds from the first next() after which the run ends.
        count: the run ends after this many events.
        It also ends when the caller breaks out of it or closes it, and when
        the Node is closed. Each end withdraws the registration and leaves no
        withdrawal pending for the next run on the handle. A wait blocks in
        the library on the Node's worker thread: Ctrl-C reaches the caller,
        other threads run on, and the run ends at its timeout even while the
        library waits for its next look (every 3 s). (Off the main thread a
        run without a timeout calls the library on the caller's thread.) A withdrawal that must
        wait for that look finishes in the background; the next run on the
        Node and close() wait for it first (wait_for_withdrawal() too).
        One run per Node at a time (RuntimeError).

        A run delivers the events that arrive while it waits. Events that
        arrive before its first wait is armed, or between two runs, may not
        be delivered (the library registers a handle at the node's current
        write position).
        Raises SplinkError when the library fails; an event the library
        refuses (RC_SYSTEM_ERROR for a malformed one, RC_INVALID_BUFFER for
        one too long) is logged and the run goes on.
        """
        self._check_open()
        filter_list = _filter_bytes(filters)
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be 0 or more seconds, got {timeout!r}")
        if count is not None:
            _int_argument("count", count)
            if count < 0:
                raise ValueError(f"count must be 0 or more, got {count}")
        return self._events(filter_list, timeout, count)

    def _events(self, filters: list[bytes], timeout: Optional[float], count: Optional[int]) -> Iterator[Event]:
        wait = self._begin_event_wait(filters)
        yield from run(wait, timeout, count, self._end_event_wait)

    def _begin_event_wait(self, filters: list[bytes]) -> EventWait:
        with self._lock:
            self._check_open()
            previous = self._event_wait
        if previous is not None:
            if not previous.stopping:
                raise RuntimeError(
                    f"Node {self._node}: an events() run is in progress on this Node; "
                    "one wait per Node at a time"
                )
            previous.finish()  # a stop that was interrupted: complete it first
        with self._lock:
            self._check_open()
            if self._event_wait is not None and self._event_wait is not previous:
                raise RuntimeError(f"Node {self._node}: another events() run started meanwhile")
            if self._worker is None:
                self._worker = CallWorker(f"splink-events-handle-{self._handle}")
            # The library writes at most 256 bytes of an event, and never
            # more than the handle's buffer size, which is 1 KB or more.
            self._event_wait = EventWait(
                self._handle,
                max(self._buffer_kb * 1024, _library.MAX_EVENT_LENGTH),
                filters,
                self._worker,
            )
            return self._event_wait

    def wait_for_withdrawal(self, timeout: Optional[float] = None) -> bool:
        """Waits until the withdrawal of an ended events() run has finished.

        A run that ends while its call is in the library (its timeout,
        Ctrl-C) returns at once and withdraws the call in the background,
        up to one look of the library (3 s) later. Returns False if that
        still runs after `timeout` seconds; True when nothing is left to do.
        """
        with self._lock:
            wait = self._event_wait
        if wait is None or not wait.stopping:
            return True
        return wait.wait_finished(timeout)

    def _end_event_wait(self, wait: EventWait) -> None:
        self.stray_events.extend(wait.strays)
        wait.strays.clear()
        with self._lock:
            if self._event_wait is wait and wait.finished:
                self._event_wait = None

    # -- heartbeat ------------------------------------------------------------

    def start_heartbeat(self, on_beat: Optional[OnBeat] = None) -> Heartbeat:
        """Starts the reverse heartbeat on a thread of its own; stop() ends it.

        The first beat goes out at once, then one every 5 s. A heartbeat mark
        an earlier owner of the handle number left behind is cleared first.
        One heartbeat per Node at a time (RuntimeError).

        on_beat, if given, is called with a Beat (rc, reply_status,
        answered) for every beat the library makes, on the heartbeat's
        thread, right after the beat's exchange; the last one, which ended
        the heartbeat, included. Keep it short: the next beat waits for it.
        It must not stop the heartbeat or close the Node. An exception it
        raises ends the heartbeat after that beat (on_beat is not called
        again) and is raised by stop() and heartbeat().
        """
        if on_beat is not None and not callable(on_beat):
            raise TypeError(f"on_beat must be callable, got {type(on_beat).__name__}")
        with self._lock:
            self._check_open()
            if self._heartbeat is not None and self._heartbeat.running:
                raise RuntimeError(f"Node {self._node}: a heartbeat already runs on this Node")
            self._heartbeat = Heartbeat(self._handle, self._end_heartbeat, on_beat)
            return self._heartbeat

    def heartbeat(self, on_beat: Optional[OnBeat] = None) -> None:
        """Runs the heartbeat on the calling thread until stop_heartbeat() or Ctrl-C.

        Returns once stopped. Raises what on_beat raised (see
        start_heartbeat()), once the heartbeat has ended; else SplinkError
        if it failed (RC_HB_FAILED when a beat failed, or the code that kept
        it from starting).
        """
        beat = self.start_heartbeat(on_beat)
        try:
            beat.wait()
        except BaseException:
            beat._withdraw()
            raise
        beat.raise_failure()

    def stop_heartbeat(self) -> None:
        """Stops the heartbeat running on this Node, if any, and waits until it has ended."""
        with self._lock:
            beat = self._heartbeat
        if beat is not None:
            beat._withdraw()
            beat.wait()

    def _end_heartbeat(self, beat: Heartbeat) -> None:
        with self._lock:
            if self._heartbeat is beat:
                self._heartbeat = None

    # -- closing --------------------------------------------------------------

    def close(self) -> None:
        """Ends any event wait and heartbeat on the Node, then gives the handle back.

        Idempotent. Raises SplinkError when the close fails; with
        RC_CLOSE_FAILED the handle is still open and close() can be retried.
        """
        with self._lock:
            if self._closed:
                return
            wait, beat = self._event_wait, self._heartbeat
        if wait is not None:
            wait.request_stop()
            wait.finish()
            self._end_event_wait(wait)
        if beat is not None:
            beat._withdraw()
            beat.wait()
        with self._lock:
            worker, self._worker = self._worker, None
        if worker is not None:
            worker.close()
        rc = _lib.CloseSPDriver(self._handle)
        if rc == ReturnCode.RC_CLOSE_FAILED:
            raise SplinkError(rc, "CloseSPDriver")
        with self._lock:
            self._closed = True
        _open_nodes.discard(self)
        check(rc, "CloseSPDriver")

    def __del__(self) -> None:
        # Collected while open (never closed, nor used with `with`): closed
        # as an unclosed file is, with a ResourceWarning. Nothing here can
        # hold the Node's lock or run one of its event calls: each of those
        # keeps the Node alive (a running heartbeat does too).
        if getattr(self, "_closed", True):  # closed, or the open raised
            return
        if sys.is_finalizing():
            self._close_at_finalization()
            return
        try:
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        finally:
            self._close_dropped()

    def _close_dropped(self) -> None:
        try:
            self.close()
        except Exception as error:
            if not self._closed:
                _close_failed.append(self)  # RC_CLOSE_FAILED: again at exit
            log.warning("closing %r, dropped while open: %s", self, error)

    def _close_at_finalization(self) -> None:
        # The exit hook has closed every Node it knew of; this one came later.
        # Daemon threads may be frozen by now: only a Node without an event
        # wait or heartbeat is closed, as waiting for those could hang.
        if self._event_wait is None and self._heartbeat is None:
            try:
                _lib.CloseSPDriver(self._handle)
            except Exception:  # the modules may be half torn down
                pass

    def __enter__(self) -> "Node":
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


def _close_open_nodes() -> None:
    # Called at exit by the package (splink/__init__.py registers it at import).
    # Event waits and heartbeats run on daemon threads; end them and give the
    # handles back, so that no wait stays armed on a handle number.
    for node in list(_open_nodes) + _close_failed:
        try:
            node.close()
        except Exception as error:  # at exit, report and go on
            log.warning("closing %r at exit: %s", node, error)
