"""Another local user against the lock: a flood of threads and descriptors
that must not keep recover from removing a stale lock, and a lock directory
that is not root's alone or that has no room, which status must name."""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path
from typing import Dict, List

import pytest
from conftest import EXIT, LOCK, Session, eventually, json_documents, splinkctl, status_json

NOBODY = 65534
FLOOD_THREADS = 1500
FLOOD_FDS = 5000
STALE_AFTER_S = 10  # probe.h kStaleAfterSeconds

# Idle threads holding descriptors on /dev/null; "ready" once all are there.
FLOOD = f"""
import os, resource, sys, threading
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, {FLOOD_FDS} + 64), hard))
held = [os.open("/dev/null", os.O_RDONLY) for _ in range({FLOOD_FDS})]
threading.stack_size(128 * 1024)
stop = threading.Event()
for _ in range({FLOOD_THREADS}):
    threading.Thread(target=stop.wait, daemon=True).start()
print("ready", flush=True)
stop.wait()
"""


def have_nobody() -> bool:
    """A real uid to switch to in this user namespace (65534 mapped)."""
    return any(line.split() == ["0", "0", "4294967295"]
               for line in Path("/proc/self/uid_map").read_text().splitlines())


def start_flood(session: Session) -> int:
    flood = session.start("flood", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                          sys.executable, "-c", FLOOD, binary="/usr/bin/setpriv")
    started = eventually(lambda: "ready" in flood.out() or not flood.running(), 60)
    if not started or "ready" not in flood.out():
        pytest.skip(f"the flood could not start (limits?): {flood.err()[-400:]}")
    tasks = len(os.listdir(f"/proc/{flood.pid}/task"))
    assert tasks > FLOOD_THREADS, f"the flood runs {tasks} tasks"
    return flood.pid


def recover_lines(*args: str) -> List[Dict]:
    run = splinkctl("--json", "recover", *args, timeout=60)
    lines = json_documents(run.out, "recover")
    assert run.status == EXIT["Ok"], f"{run}\n{lines}"
    return lines


# Whose flood, and who owns the stale lock: another uid's processes are set
# aside before a descriptor of theirs is read; the owner's own threads share
# one descriptor table, walked once.
@pytest.mark.parametrize("lock_owner", [0, NOBODY], ids=["another_users_flood", "owners_flood"])
def test_recover_removes_a_stale_lock_under_a_flood(session: Session, lock_owner: int) -> None:
    if not have_nobody():
        pytest.skip("needs a real uid to switch to in this user namespace")
    LOCK.touch()
    os.chown(LOCK, lock_owner, lock_owner)
    start_flood(session)
    # status looks for holders only once the lock is old enough to be stale.
    time.sleep(max(0.0, STALE_AFTER_S + 1 - (time.time() - LOCK.stat().st_ctime)))
    lock = status_json()["lock"]
    assert lock["holders"] == [] and lock["stale"] is True, lock
    assert not lock["holders_timed_out"], lock
    lines = recover_lines("--stale-lock", "--min-age", "0")
    outcomes = [line["outcome"] for line in lines if line["action"] == "stale_lock"]
    assert outcomes == ["removed"], lines
    assert not LOCK.exists()
