"""The Python tests' handle on splink-test-sim (tests/support), the launcher
that the C++ tests' SimProcess is built into: one way to start, wait for,
drive and stop the simulator in every language.

The launcher serves standard input: it prints its ready line, then answers
each command line ("ctl WORDS", "kill", "stop") with one line of JSON.
SPLINK_TEST_SIM names the launcher. It refuses to run outside
tests/integration/in_private_namespace.sh.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import time
from pathlib import Path
from typing import IO, Any, Callable, Dict, List, Optional

READY_SECONDS = 15.0


def eventually(condition: Callable[[], bool], seconds: float = 10.0) -> bool:
    """Polls `condition` every 20 ms for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def in_private_namespace() -> bool:
    """This process's IPC namespace differs from the one the namespace script
    started in (SPLINK_HOST_IPC_NS): the segment under 0x44B4 is the run's own."""
    host = os.environ.get("SPLINK_HOST_IPC_NS", "")
    if os.environ.get("SPLINK_PRIVATE_NAMESPACE") != "1" or not host:
        return False
    try:
        return os.readlink("/proc/self/ns/ipc") != host
    except OSError:
        return False


class LaunchedSimulator:
    """The simulator, started with `arguments` by splink-test-sim; its
    standard error goes to `log_path`."""

    def __init__(self, log_path: Path, arguments: List[str],
                 simulator: Optional[str] = None) -> None:
        launcher = os.environ["SPLINK_TEST_SIM"]
        self.log_path = log_path
        self._log: IO[bytes] = open(log_path, "ab")
        words = [launcher] + (["--sim", simulator] if simulator else []) + list(arguments)
        self.process = subprocess.Popen(
            words, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log
        )
        line = self._read_line(READY_SECONDS)
        if not line.startswith("splink-test-sim ready "):
            self.close()
            raise RuntimeError(f"the simulator did not start: {line!r}; see {log_path}")
        fields = dict(word.split("=", 1) for word in line.split()[2:])
        self.pid = int(fields["pid"])
        self.control = fields["control"]
        self.running = True

    def _read_line(self, seconds: float) -> str:
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        return self.process.stdout.readline().decode().strip() if ready else ""

    def _ask(self, line: str) -> Dict[str, Any]:
        assert self.process.stdin is not None
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        answer = self._read_line(20)
        if not answer:
            raise AssertionError(f"splink-test-sim did not answer {line!r}")
        result: Dict[str, Any] = json.loads(answer)
        return result

    def command(self, *words: str) -> Dict[str, Any]:
        """One control command: {"ok": ..., "text": ...}."""
        return self._ask("ctl " + " ".join(words))

    def ctl(self, *words: str) -> str:
        """One control command; fails the test unless the answer is ok."""
        reply = self.command(*words)
        if not reply["ok"]:
            raise AssertionError(f"ctl {' '.join(words)}: {reply['text']}")
        return str(reply["text"])

    def kill_hard(self) -> None:
        """SIGKILL, as a crash: the segment and its words stay as they are."""
        self._ask("kill")
        self.running = False

    def stop(self) -> int:
        """SIGTERM; the simulator's exit status (-1 when it did not exit cleanly)."""
        status = int(self._ask("stop")["status"])
        self.running = False
        return status

    def log(self) -> str:
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def close(self) -> None:
        """Ends the launcher (which stops a simulator still running)."""
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._log.close()
        self.running = False
