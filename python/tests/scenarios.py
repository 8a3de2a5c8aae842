"""The scripted library of tests/layers/wait_scenarios.json, for the Python package.

The table's "about" states the rules; tests/unit/cpp_layer_test.cpp follows
the same ones for the C++ layer. The library calls the package makes are
served here instead of by libsplink, so no segment is touched.
"""

from __future__ import annotations

import ctypes
import json
import threading
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

from libsplink import ReturnCode

TABLE = Path(__file__).resolve().parents[2] / "tests" / "layers" / "wait_scenarios.json"
HANDLE = 7


def load_table() -> Dict[str, Any]:
    with open(TABLE) as file:
        return json.load(file)


def code(name: Optional[str]) -> Optional[int]:
    return None if name is None else int(ReturnCode[name])


def expand(script: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    entries = []
    for entry in script:
        entries.extend([entry] * int(entry.get("times", 1)))
    return entries


class ScriptedLibrary:
    """The library calls of one scenario; thread-safe, as the package calls it from several threads."""

    def __init__(self, scenario: Dict[str, Any], heartbeat: bool = False) -> None:
        self._state = threading.Condition()
        script = scenario.get("script", [])
        self._events = [] if heartbeat else expand(script)
        self._beats: List[Any] = list(script) if heartbeat else []
        self.pending = bool(scenario.get("pending", False))
        self.registered = self.pending
        self.mark = bool(scenario.get("mark", False))
        # The withdrawal returns only a moment after the call it withdrew.
        self.withdrawal_returns_late = bool(scenario.get("withdrawal_returns_late", False))
        self.withdrawn_calls = 0  # blocked calls a withdrawal ended
        self.armed = False
        self.beating = False
        self.calls = 0  # script entries used

    # -- handles --------------------------------------------------------------

    def OpenSPDriverNode(self, handle: Any, buffer_kb: int, node: int, count: Any, reserved: int) -> int:
        handle._obj.value = HANDLE
        return 0

    def CloseSPDriver(self, handle: int) -> int:
        return 0

    # -- events ---------------------------------------------------------------

    def RegisterForEvents(self, handle: int, buffer: Any, count: int, filters: Any) -> int:
        with self._state:
            if self.pending:
                self.pending = self.registered = False
                return int(ReturnCode.RC_DEREGISTERED)
            entry = self._events.pop(0) if self._events else {"block": True}
            self.calls += 1
            if entry.get("after_withdrawal"):
                return self._deliver_after_withdrawal(buffer, bytes.fromhex(entry["event"]))
            if "event" in entry:
                raw = bytes.fromhex(entry["event"])
                ctypes.memmove(buffer, raw, len(raw))
                self.registered = True
                return 0
            if "rc" in entry:
                rc = code(entry["rc"])
                assert rc is not None
                if rc in (ReturnCode.RC_SYSTEM_ERROR, ReturnCode.RC_INVALID_BUFFER):
                    self.registered = True
                elif rc == ReturnCode.RC_DEREGISTERED:
                    self.registered = False
                return rc
            self.armed = self.registered = True
            self._state.notify_all()
            while not self.pending:
                self._state.wait()
            self.armed = self.pending = self.registered = False
            self.withdrawn_calls += 1
            self._state.notify_all()
            return int(ReturnCode.RC_DEREGISTERED)

    def _deliver_after_withdrawal(self, buffer: Any, raw: bytes) -> int:
        """Arms, waits for a withdrawal, delivers `raw` a moment later; needs the state lock."""
        self.armed = self.registered = True
        self._state.notify_all()
        while not self.pending:
            self._state.wait()
        self._state.release()
        try:
            time.sleep(0.1)  # the withdrawing caller sees RC_SUCCESS first
        finally:
            self._state.acquire()
        self.armed = False
        ctypes.memmove(buffer, raw, len(raw))
        return 0

    def DeregisterForEvents(self, handle: int) -> int:
        with self._state:
            # A withdrawal ends the registration at once: a second one
            # before a call has reported the first finds nothing registered.
            if self.pending or not (self.armed or self.registered):
                return int(ReturnCode.RC_NOT_REGISTERED)
            self.pending = True
            self._state.notify_all()
            if self.withdrawal_returns_late:
                ended = self.withdrawn_calls
                while self.withdrawn_calls == ended:
                    self._state.wait()
                self._state.release()
                try:
                    time.sleep(0.1)  # the caller sees the call's return first
                finally:
                    self._state.acquire()
            return 0

    # -- heartbeat ------------------------------------------------------------

    def RegisterForReverseHBReport(self, handle: int, report: Any, context: Any) -> int:
        with self._state:
            if self.mark:
                return int(ReturnCode.RC_HB_ALREADY_REGISTERED)
            self.calls += 1
            entry = "beat"
            while self._beats:
                next_entry = self._beats.pop(0)
                if isinstance(next_entry, str):
                    entry = next_entry
                    break
                # A beat: reported through the C function pointer the package
                # gave, with the library's lock free, as the library does.
                self.mark = True
                self._state.release()
                try:
                    if report:
                        report(context, code(next_entry["report"]), int(next_entry["status"]))
                finally:
                    self._state.acquire()
                if not self.mark:
                    return 0
            if entry != "beat":
                if entry == "RC_HB_FAILED":
                    self.mark = True
                rc = code(entry)
                assert rc is not None
                return rc
            self.mark = self.beating = True
            self._state.notify_all()
            while self.mark:
                self._state.wait()
            self.beating = False
            return 0

    def DeRegisterForReverseHB(self, handle: int) -> int:
        with self._state:
            if not self.mark:
                return int(ReturnCode.RC_HB_NOT_REGISTERED)
            self.mark = False
            self._state.notify_all()
            return 0

    # -- for the test ---------------------------------------------------------

    def wait_until(self, what: str, seconds: float = 10.0) -> bool:
        with self._state:
            return self._state.wait_for(lambda: bool(getattr(self, what)), seconds)

    def left_behind(self) -> Dict[str, bool]:
        with self._state:
            return {
                "pending": self.pending,
                "registered": self.registered,
                "armed": self.armed,
                "mark": self.mark,
            }
