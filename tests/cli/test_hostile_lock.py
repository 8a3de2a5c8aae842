"""Another local user against the lock: a flood of threads and descriptors
that must not keep recover from removing a stale lock, and a lock directory
that is not root's alone or that has no room, which status must name."""

from __future__ import annotations

import os
import subprocess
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


REQUEST = ["01", "02", "00", "00", "00", "00", "10", "01"]


def problems(status: Dict) -> Dict[str, str]:
    return {p["problem"]: p["text"] for p in status["problems"]}


def start_simulator_alone() -> subprocess.CompletedProcess:
    """sprelay-sim itself, to its end: one that does start is stopped."""
    sim = subprocess.Popen([os.environ["SPRELAY_SIM"], "--nodes", "1"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        out, err = sim.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        sim.terminate()
        out, err = sim.communicate()
        pytest.fail(f"sprelay-sim started on a lock directory others control:\n{err}")
    return subprocess.CompletedProcess(sim.args, sim.returncode, out, err)


# A lock directory that is not root's alone: its owner, or anyone for 1777,
# may create the lock file and hold every call off, or remove it under a
# holder. Each is named by status, by the pre-check and by recover (which
# touches nothing), and the simulator refuses to start on it.
@pytest.mark.parametrize("owner, mode, named", [
    (NOBODY, 0o755, f"is owned by uid {NOBODY}, not root"),
    (0, 0o1777, "may be written by group or others (mode 1777)"),
    (0, 0o775, "may be written by group or others (mode 0775)"),
], ids=["another_users", "everyones", "group_writable"])
def test_a_lock_directory_others_control_is_named(session: Session, owner: int, mode: int,
                                                  named: str) -> None:
    directory = LOCK.parent
    sim = session.simulator("--nodes", "1")
    assert "lock_directory_unsafe" not in problems(status_json())
    os.chown(directory, owner, owner)
    directory.chmod(mode)
    try:
        text = problems(status_json()).get("lock_directory_unsafe", "")
        assert named in text and str(directory) in text, status_json()["problems"]
        sent = splinkctl("send", "--node", "0", *REQUEST)
        assert sent.status == EXIT["Ok"] and named in sent.err, sent
        LOCK.touch()
        old = LOCK.stat().st_ino
        run = splinkctl("--json", "recover", "--min-age", "0")
        lines = json_documents(run.out, "recover")
        assert run.status == EXIT["Stuck"], run
        assert [(l["action"], l["outcome"]) for l in lines] == [
            ("lock_directory", "refused"), ("summary", "stuck")], lines
        assert LOCK.exists() and LOCK.stat().st_ino == old, "recover removed a lock file there"
        LOCK.unlink()
        sim.stop()
        alone = splinkctl("status")  # no segment: the lock directory still named
        assert alone.status == EXIT["ServiceUnavailable"] and named in alone.err, alone
        refused = start_simulator_alone()
        assert refused.returncode == EXIT["CannotStart"], refused
        assert named in refused.stderr and str(directory) in refused.stderr, refused
    finally:
        os.chown(directory, 0, 0)
        directory.chmod(0o755)
    # Root's alone again: nothing to name.
    assert "lock_directory_unsafe" not in problems(status_json())


def fill_inodes(directory: Path) -> None:
    for number in range(1000):
        try:
            (directory / f"filler{number}").touch()
        except OSError:
            return
    pytest.fail("the file system of the lock directory never ran out of inodes")


# A lock file system with no inode left: the lock file cannot be created,
# so every call waits for the lock and fails. status names it, and the
# pre-check's wait says it waits for a lock file that cannot be created,
# not for the relay service.
def test_a_lock_file_system_without_inodes_is_named(session: Session) -> None:
    session.simulator("--nodes", "1")
    directory = LOCK.parent
    subprocess.run(["mount", "-t", "tmpfs", "-o", "nr_inodes=8,mode=0755", "splink-full",
                    str(directory)], check=True)
    try:
        fill_inodes(directory)
        status = status_json()
        assert "lock_filesystem_full" in problems(status), status["problems"]
        assert "no free inode" in problems(status)["lock_filesystem_full"]
        sent = splinkctl("--wait-limit", "1", "send", "--node", "0", *REQUEST)
        assert sent.status == EXIT["WaitLimit"], sent
        assert "which cannot be created (lock_filesystem_full)" in sent.err, sent
        assert "waiting for the relay service" not in sent.err, sent
    finally:
        subprocess.run(["umount", str(directory)], check=True)
    assert "lock_filesystem_full" not in problems(status_json())
