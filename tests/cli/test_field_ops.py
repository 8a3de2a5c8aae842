"""Field operations: each stuck state is first shown to stop clients, then
`splinkctl status` is checked to tell the truth about it and `splinkctl
recover` to clear it (or to refuse, where it must)."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, List

import pytest
from conftest import (EXIT, LOCK, Session, eventually, handle_waiting, json_documents,
                      public_copies, segment_exists, splinkctl, status_json, wait_for_status)
from sim_launcher import LaunchedSimulator

REQUEST = ["01", "02", "00", "00", "00", "00", "10", "01"]
# Expected texts, one place.
STALE_FIX = "fix: splinkctl recover --stale-lock"
NOTHING_STUCK = "nothing stuck remains"
TOO_YOUNG = "too young to judge"


def in_use_by(pid: int) -> str:
    return f"in use by pid {pid}"


def have_nobody() -> bool:
    """A real uid to switch to in this user namespace (65534 mapped)."""
    return any(line.split() == ["0", "0", "4294967295"]
               for line in Path("/proc/self/uid_map").read_text().splitlines())


def start_lock_holder(sim: LaunchedSimulator, session: Session):
    """A send to a node whose SP never answers polls for the reply, holding
    the lock, for up to 450 s."""
    sim.ctl("silent", "--node", "0", "on")
    holder = session.start("holder", "send", "--node", "0", *REQUEST)
    # status looks for holders only once the lock is old enough to be stale
    # (10 s): well within 20 s.
    wait_for_status(lambda s: s["lock"]["holders"] == [holder.pid], seconds=20)
    return holder


def recover_lines(*args: str) -> List[Dict[str, Any]]:
    run = splinkctl("recover", *args, "--json")
    assert run.status == 0, run
    return run.documents()


def test_stale_lock(sim: LaunchedSimulator, session: Session) -> None:
    holder = start_lock_holder(sim, session)
    assert status_json()["lock"]["stale"] is False
    holder.kill()  # the holder dies with the lock
    sim.ctl("silent", "--node", "0", "off")
    assert LOCK.exists(), "the lock file went with its holder"

    # The fault: every operation of every process fails with its lock code.
    sender = session.start("send", "send", "--node", "1", *REQUEST)
    beater = session.start("beat", "heartbeat", "--node", "1", "--duration", "1")
    time.sleep(12)  # the lock ages past 10 s with no holder: stale
    lock = status_json()["lock"]
    assert lock["present"] and lock["holders"] == [] and lock["stale"], lock
    assert lock["age_seconds"] > 10, lock
    assert [p["problem"] for p in status_json()["problems"] if p["problem"] == "stale_lock"] == \
        ["stale_lock"]
    run = splinkctl("status")
    assert run.status == EXIT["ProblemsFound"], run
    assert STALE_FIX in "\n".join(run.out.splitlines()[:3]), "the text does not lead with the fix"
    # nodes reports it too, as a problem with its fix (it used to say nothing).
    run = splinkctl("--json", "nodes")
    assert run.status == EXIT["ProblemsFound"], run
    problems = [p for d in json_documents(run.out, "nodes") for p in d.get("problems", [])
                if p["problem"] == "stale_lock"]
    assert problems and "splinkctl recover" in problems[0]["fix"], run
    for client in (sender, beater):
        run = client.finish(60)
        assert run.status == EXIT["LibraryError"] and "RC_TIMEOUT" in run.out + run.err, run

    # recover removes it, after its re-check.
    assert recover_lines("--stale-lock")[0]["outcome"] == "removed"
    assert not LOCK.exists()
    assert splinkctl("send", "--node", "1", *REQUEST).status == 0
    assert status_json()["lock"]["present"] is False


def test_live_holder_is_kept(sim: LaunchedSimulator, session: Session) -> None:
    holder = start_lock_holder(sim, session)
    inode = LOCK.stat().st_ino
    run = splinkctl("recover", "--stale-lock", "--min-age", "0")
    assert run.status == 0 and in_use_by(holder.pid) in run.out + run.err, run
    assert LOCK.stat().st_ino == inode, "the held lock file was replaced or removed"
    lock = status_json()["lock"]
    assert lock["holders"] == [holder.pid] and lock["stale"] is False, lock
    if not have_nobody():
        pytest.skip("the unprivileged part needs a real uid to switch to")
    # Without the rights to read root's descriptors the holders are unknown:
    # null, and no removal. The CLI and its library run from a copy nobody can
    # read, wherever the build tree is.
    ctl = os.environ["SPLINKCTL"]
    with public_copies(ctl) as public:
        as_nobody = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        env = {"LD_LIBRARY_PATH": str(public)}
        nobody_ctl = str(public / Path(ctl).name)
        done = subprocess.run([*as_nobody, nobody_ctl, "status", "--json"], capture_output=True,
                              text=True, env={**os.environ, **env})
        lock = json_documents(done.stdout, "status as nobody")[0]["lock"]
        # Young: status does not look for holders, and never calls it stale.
        assert lock["present"] and lock["holders"] is None and lock["stale"] is not True, lock
        done = subprocess.run([*as_nobody, nobody_ctl, "recover", "--stale-lock", "--min-age", "0"],
                              capture_output=True, text=True, env={**os.environ, **env})
        assert done.returncode == EXIT["HoldersUnknown"], done
        assert LOCK.stat().st_ino == inode, "recover as nobody removed the lock"


def withdraw_and_die(session: Session) -> tuple:
    """An owner that withdrew its wait and died before the wait saw it: its
    handle number and pid."""
    run = session.ops("dead", "withdraw-and-die", "0").finish(20)
    words = run.out.split()  # "handle H pid P ..."
    assert words[:1] == ["handle"], run
    return int(words[1]), int(words[3])


def first_wait(session: Session) -> str:
    run = session.ops("first", "first-wait", "0", "2000").finish(20)
    return run.out


def test_dead_handle(sim: LaunchedSimulator, session: Session) -> None:
    live = session.start("live", "heartbeat", "--node", "0")
    status = wait_for_status(lambda s: [h["pid"] for h in s["handles"]] == [live.pid])
    live_handle = status["handles"][0]["handle"]

    dead_handle, dead_pid = withdraw_and_die(session)
    status = status_json()
    assert [(h["handle"], h["pid_alive"], h["withdrawal_pending"]) for h in status["handles"]
            if h["pid"] == dead_pid] == [(dead_handle, False, True)], status
    assert [p["problem"] for p in status["problems"]] == ["dead_handles"], status

    # The fault: a release that leaves the event words lets the next owner
    # inherit the withdrawal.
    assert session.ops("naive", "naive-release", str(dead_handle)).finish(10).status == 0
    out = first_wait(session)
    assert out.startswith(f"handle {dead_handle} ") and "returned RC_DEREGISTERED" in out, out

    # The same state again, now released by recover.
    dead_handle, dead_pid = withdraw_and_die(session)
    dry = recover_lines("--dead-handles", "--dry-run")
    assert [l["outcome"] for l in dry if l["action"] == "dead_handle"] == ["would_release"], dry
    assert [h["pid"] for h in status_json()["handles"] if h["handle"] == dead_handle] == [dead_pid]
    done = recover_lines("--dead-handles")
    released = [(l["handle"], l["pid"], l["outcome"]) for l in done if l["action"] == "dead_handle"]
    assert released == [(dead_handle, dead_pid, "released")], done
    status = status_json()
    assert [(h["handle"], h["pid"], h["pid_alive"]) for h in status["handles"]] == \
        [(live_handle, live.pid, True)], status
    assert status["problems"] == [], status
    assert live.running(), "the live owner's heartbeat ended"

    # The next owner of the handle number waits undisturbed.
    out = first_wait(session)
    assert out.startswith(f"handle {dead_handle} ") and "still waiting after 2000 ms" in out, out
    watch = session.start("watch", "-v", "events", "--node", "0", "--timeout", "4", "--json")
    assert eventually(lambda: handle_waiting(status_json(), watch.pid), 10)
    sim.ctl("event", "--node", "0", "05 02 01 00 00 00 0a 0b 0c")
    run = watch.finish()
    assert run.status == 0, run
    assert f"handle {dead_handle}" in run.err, "events got another handle number"
    documents = run.documents()
    assert [d["kind"] for d in documents] == ["event", "end"], run
    assert documents[-1]["reason"] == "timeout", run


def test_gone_relay_service(session: Session) -> None:
    sim = session.simulator("--nodes", "2")
    sim.ctl("quit")
    # The simulator removes its segment at exit: status says so again.
    assert eventually(lambda: not segment_exists(), 10), "the segment outlived the simulator"
    assert splinkctl("status").status == EXIT["ServiceUnavailable"]


def test_zombie_leader_keeps_its_lock(session: Session) -> None:
    # A worker thread takes the lock, then the leader exits: /proc/PID/fd is empty.
    client = session.ops("thread", "thread-lock", "20")
    assert client.shows("locked pid", seconds=5), client.err()
    status_file = Path(f"/proc/{client.pid}/status")
    assert eventually(lambda: "zombie" in status_file.read_text(), 5), "the leader did not exit"
    assert not os.listdir(f"/proc/{client.pid}/fd"), "the zombie leader still lists descriptors"
    inode = LOCK.stat().st_ino
    run = splinkctl("recover", "--stale-lock", "--min-age", "0")
    assert LOCK.exists() and LOCK.stat().st_ino == inode, f"removed a live thread's lock\n{run}"
    assert run.status == 0 and in_use_by(client.pid) in run.out + run.err, run
    assert splinkctl("recover", "--min-age", "0").status == 0
    assert LOCK.stat().st_ino == inode, "plain recover removed the held lock"


def test_foreign_reader_of_a_stale_lock(session: Session) -> None:
    if not have_nobody():
        pytest.skip("needs a real uid to switch to in this user namespace")
    LOCK.touch()
    LOCK.chmod(0o644)
    reader = session.start("reader", "--reuid=65534", "--regid=65534", "--clear-groups", "bash",
                           "-c", 'exec sleep 60 <"$0"', str(LOCK), binary="/usr/bin/setpriv")
    assert eventually(lambda: os.readlink(f"/proc/{reader.pid}/fd/0").endswith("/sprelayd")
                      if os.path.exists(f"/proc/{reader.pid}/fd/0") else False, 5)
    assert status_json()["lock"]["present"]
    lines = recover_lines("--stale-lock", "--min-age", "0")
    assert [l["pids"] for l in lines if l["action"] == "foreign_readers"] == [[reader.pid]], lines
    assert [l["outcome"] for l in lines if l["action"] == "stale_lock"] == ["removed"], lines
    assert not LOCK.exists()


def test_recover_in_normal_operation_does_not_wait(sim: LaunchedSimulator,
                                                   session: Session) -> None:
    # A live exchange holds the lock: plain recover says nothing stuck, at
    # once (far below the library's 44-s lock wait).
    holder = start_lock_holder(sim, session)
    run = splinkctl("recover")
    assert run.status == 0 and NOTHING_STUCK in run.out + run.err, run
    assert run.seconds < 20, f"recover waited {run.seconds:.1f} s for a lock it does not need"
    holder.kill()
    sim.ctl("silent", "--node", "0", "off")
    LOCK.unlink(missing_ok=True)
    # A young lock that no process holds: too young to judge, exit 0 at once.
    LOCK.touch()
    run = splinkctl("recover")
    assert run.status == 0 and TOO_YOUNG in run.out + run.err, run
    assert run.seconds < 20, f"recover waited {run.seconds:.1f} s for a young lock"
    assert LOCK.exists(), "a young lock was removed"


def test_status_exit_codes(session: Session) -> None:
    # A segment no relay service filled: one problem, no handles, exit 5.
    assert session.ops("create", "create-segment").finish(10).status == 0
    run = splinkctl("status", "--json")
    assert run.status == EXIT["ServiceUnavailable"], run
    report = run.documents()[0]
    assert ([p["problem"] for p in report["problems"]], report["handles"]) == \
        (["segment_not_filled"], []), run
    subprocess.run(["ipcrm", "-M", "0x44b4"], check=True)

    sim = session.simulator("--nodes", "2")
    assert splinkctl("status").status == 0
    attachers = status_json()["attachers"]
    assert (attachers["count"], attachers["named"]) == (1, [sim.pid]), attachers
    # A young lock is no problem; a dead owner's handle is: exit 12.
    LOCK.touch()
    assert splinkctl("status").status == 0
    LOCK.unlink()
    withdraw_and_die(session)
    assert splinkctl("status").status == EXIT["ProblemsFound"]


def test_quiet_recover_writes_only_when_it_acts(sim: LaunchedSimulator) -> None:
    # Its timer runs it every 15 s: with --quiet a run with nothing to do
    # (no lock, a young lock, no dead owner) writes nothing at all, and a
    # run that removes a stale lock says so.
    LOCK.unlink(missing_ok=True)
    run = splinkctl("recover", "--quiet")
    assert run.status == 0 and run.out == "" and run.err == "", run
    LOCK.touch()
    run = splinkctl("recover", "--quiet")
    assert run.status == 0 and run.out == "" and LOCK.exists(), run
    run = splinkctl("recover", "--quiet", "--min-age", "0")
    assert run.status == 0 and "lock file: " in run.out and "removed" in run.out, run
    assert not LOCK.exists()
