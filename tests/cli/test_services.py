"""splinkctl events and heartbeat as the services run them: each run ends with
its true reason, leaves no withdrawal for the next run on its handle number,
and neither goes silent when the relay service goes away or restarts under
it; the heartbeat's notifications and the event log's syslog lines."""

from __future__ import annotations

import json
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import List, Optional, Tuple

import pytest
from conftest import (EXIT, HEADER, LOCK, Background, Session, eventually, handle_waiting, program,
                      splinkctl, status_json)
from sim_launcher import LaunchedSimulator

# Expected texts, one place: the JSON lines' kinds and end reasons.
EVENT_LINE = '"kind":"event"'
MALFORMED_LINE = '"kind":"malformed"'
ALIVE_LINE = '"kind":"alive"'
END_COUNT = '"reason":"count"'
END_TIMEOUT = '"reason":"timeout"'
END_SIGNAL = '"reason":"signal"'
END_SERVICE_LOST = '"reason":"service_lost"'
GOOD_EVENT = "03 01 00 00 00 00 42"


def malformed_event() -> str:
    """A slot-full event whose header claims 6 + 1 + 258 = 265 bytes."""
    return "03 01 02 01 00 00" + " 5a" * (HEADER["SPLINK_RING_SLOT_SIZE"] - 6)


def call_waiting(pid: Optional[int] = None) -> bool:
    """Some call of node 0 (of `pid`) is in its event wait."""
    return eventually(lambda: handle_waiting(status_json(), pid), 10)


def pending_withdrawals(session: Session) -> str:
    run = session.ops("withdrawals", "withdrawals").finish(10)
    assert run.status == 0, run
    return run.out.strip()


def expect_quiet_run_waits(session: Session) -> None:
    """A run with nothing posted waits out its whole --timeout and ends
    cleanly: no withdrawal was left pending on its handle number."""
    run = splinkctl("--json", "events", "--node", "0", "--timeout", "2")
    assert run.status == 0, run
    assert run.seconds >= 1.9, f"ended before its --timeout:\n{run}"
    assert END_TIMEOUT in run.out, run
    assert pending_withdrawals(session) == "pending:"


def test_malformed_event_is_reported_and_the_watch_goes_on(sim: LaunchedSimulator,
                                                            session: Session) -> None:
    watch = session.start("watch", "--json", "events", "--node", "0", "--count", "1",
                          "--timeout", "20")
    assert call_waiting(watch.pid)
    sim.ctl("event", "--node", "0", malformed_event())
    assert watch.shows(MALFORMED_LINE), watch.out()
    sim.ctl("event", "--node", "0", GOOD_EVENT)
    run = watch.finish()
    assert run.status == 0, run
    assert EVENT_LINE in run.out and END_COUNT in run.out, f"the watch went on?\n{run}"
    assert pending_withdrawals(session) == "pending:"
    for _ in range(3):
        expect_quiet_run_waits(session)


def interrupt_as_armed(sim: LaunchedSimulator, watch: Background) -> None:
    time.sleep(0.3)


def interrupt_while_waiting(sim: LaunchedSimulator, watch: Background) -> None:
    assert call_waiting(watch.pid)


def interrupt_after_malformed_event(sim: LaunchedSimulator, watch: Background) -> None:
    assert call_waiting(watch.pid)
    sim.ctl("event", "--node", "0", malformed_event())
    assert watch.shows(MALFORMED_LINE), watch.out()


@pytest.mark.parametrize("before_interrupt", [interrupt_as_armed, interrupt_while_waiting,
                                              interrupt_after_malformed_event],
                         ids=["as_the_first_wait_is_armed", "while_waiting",
                              "right_after_a_malformed_event"])
def test_ctrl_c_leaves_no_withdrawal_for_the_next_run(sim: LaunchedSimulator, session: Session,
                                                      before_interrupt) -> None:
    watch = session.start("watch", "--json", "events", "--node", "0", "--timeout", "30")
    before_interrupt(sim, watch)
    watch.signal(signal.SIGINT)
    run = watch.finish()
    assert run.seconds < 25, "the interrupt did not end the run"
    assert run.status in (0, EXIT["Interrupted"]), run
    assert pending_withdrawals(session) == "pending:"
    expect_quiet_run_waits(session)


def test_sigusr1_does_not_end_the_cli(sim: LaunchedSimulator, session: Session) -> None:
    # A hostile writer can name another client as the relay service.
    watch = session.start("watch", "--json", "events", "--node", "0", "--timeout", "3")
    assert call_waiting(watch.pid)
    watch.signal(signal.SIGUSR1)
    run = watch.finish()
    assert run.status == 0 and END_TIMEOUT in run.out, run


# (id, events options, SIGTERM after the event, default signal dispositions, end reason)
END_CASES = [
    ("count_1_without_timeout", ["--count", "1"], False, False, END_COUNT),
    ("sigterm_before_count_2", ["--count", "2"], True, False, END_SIGNAL),
    ("sigterm_before_count_2_default_signals", ["--count", "2"], True, True, END_SIGNAL),
]


@pytest.mark.parametrize("options,sigterm,default_signals,reason", [c[1:] for c in END_CASES],
                         ids=[c[0] for c in END_CASES])
def test_events_ends_with_its_true_reason(session: Session, options, sigterm, default_signals,
                                          reason) -> None:
    sim = session.simulator("--nodes", "1")
    watch = session.start("watch", "--json", "events", "--node", "0", *options,
                          default_signals=default_signals)
    assert call_waiting(watch.pid)
    sim.ctl("event", "--node", "0", GOOD_EVENT)
    assert watch.shows(EVENT_LINE), watch.out()
    printed = time.monotonic()
    if sigterm:
        watch.signal(signal.SIGTERM)
    run = watch.finish()
    assert run.status == 0 and reason in run.out, run
    # One look for the withdrawn wait to return, and the close.
    assert run.ended - printed < 8, f"the watch went on after it was done\n{run}"


def restart(session: Session, sim: LaunchedSimulator, watch: Background) -> None:
    # As a relay service restart does: the old segment removed, a new one made.
    assert sim.stop() == 0
    session.simulator("--nodes", "1")


def kill_then_sigint(session: Session, sim: LaunchedSimulator, watch: Background) -> None:
    sim.kill_hard()
    watch.signal(signal.SIGINT)


def kill(session: Session, sim: LaunchedSimulator, watch: Background) -> None:
    sim.kill_hard()


# (id, arguments, default signals, the fault, end reason, exit). A relay
# service that restarts replaces the segment: the watch ends with exit 5
# (so that its unit restarts it). One that was killed leaves its segment:
# an event wait waits on, and a signal then ends it cleanly (withdrawn and
# closed there); a heartbeat finds the library unable to reach the relay
# service and ends with exit 5. None leaves a lock file.
CLEAN = 0
LOST_CASES = [
    ("events_relay_restarts", ["events", "--node", "0"], False, restart, END_SERVICE_LOST,
     EXIT["ServiceUnavailable"]),
    ("events_relay_killed_then_sigint", ["events", "--node", "0"], False, kill_then_sigint,
     END_SIGNAL, CLEAN),
    ("events_relay_killed_then_sigint_default_signals", ["events", "--node", "0"], True,
     kill_then_sigint, END_SIGNAL, CLEAN),
    ("heartbeat_relay_restarts", ["heartbeat", "--node", "0"], False, restart, END_SERVICE_LOST,
     EXIT["ServiceUnavailable"]),
    ("heartbeat_relay_killed_default_signals", ["heartbeat", "--node", "0"], True, kill,
     END_SERVICE_LOST, EXIT["ServiceUnavailable"]),
]


@pytest.mark.parametrize("args,default_signals,fault,reason,exit_status",
                         [c[1:] for c in LOST_CASES], ids=[c[0] for c in LOST_CASES])
def test_lost_relay_service_ends_events_and_heartbeat(session: Session, args, default_signals,
                                                      fault, reason, exit_status) -> None:
    sim = session.simulator("--nodes", "1")
    watch = session.start("watch", "--json", *args, default_signals=default_signals)
    if args[0] == "events":
        assert call_waiting(watch.pid)
    else:
        assert watch.shows(ALIVE_LINE), watch.out()
    fault_at = time.monotonic()
    fault(session, sim, watch)
    run = watch.finish()
    assert run.status == exit_status and reason in run.out, run
    if exit_status == CLEAN:
        assert '"close":{"rc":0' in run.out, f"not closed in the segment it opened:\n{run}"
    # Within a look or two of the fault; a heartbeat also sits out the next
    # beat and the few seconds it goes on starting again while the library
    # cannot reach the relay service.
    assert run.ended - fault_at < (10 if args[0] == "events" else 16), run
    assert not LOCK.exists(), "the lock file was left behind"


class DatagramListener:
    """A Unix datagram socket standing in for NOTIFY_SOCKET or /dev/log:
    every message, with when it came."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(str(path))
        self.socket.settimeout(0.1)
        self.messages: List[Tuple[float, str]] = []
        self.quit = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        while not self.quit:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            self.messages.append((time.monotonic(), data.decode(errors="replace")))

    def count(self, word: str, since: float = 0.0) -> int:
        return sum(1 for when, text in list(self.messages) if when > since and word in text)

    def texts(self) -> List[str]:
        return [text for _, text in list(self.messages)]

    def close(self) -> None:
        self.quit = True
        self.thread.join()
        self.socket.close()


@pytest.fixture
def notify(tmp_path: Path):
    listener = DatagramListener(tmp_path / "notify.sock")
    yield listener
    listener.close()


def built_without_libsystemd(text: str) -> bool:
    return "built without libsystemd" in text


def test_heartbeat_ends_when_the_relay_service_dies_mid_beat(
        session: Session, notify: DatagramListener) -> None:
    # The relay service dies while a beat polls for its answer, holding the
    # lock: the library ends that poll (RC_TIMEOUT) and gives the lock back;
    # no "alive" line from then on; the heartbeat starts again for a few
    # seconds, then counts the relay service as lost (exit 5), deregistered
    # and closed in the segment it opened, no lock left.
    sim = session.simulator("--nodes", "1")
    beat = session.start("beat", "--json", "heartbeat", "--node", "0",
                         env={"NOTIFY_SOCKET": str(notify.path)})
    assert beat.shows(ALIVE_LINE), beat.out()
    sim.ctl("silent", "--node", "0", "on")
    assert eventually(LOCK.exists, 10), "the next beat never began"
    alive_before = beat.out().count(ALIVE_LINE)
    sim.kill_hard()
    died = time.monotonic()
    run = beat.finish()
    assert run.status == EXIT["ServiceUnavailable"], run
    assert END_SERVICE_LOST in run.out and '"verdict":"relay_unusable"' in run.out, run
    assert '"lock_left":false' in run.out, run
    assert run.ended - died < 15, "it did not end once the relay service stayed unreachable"
    assert run.out.count(ALIVE_LINE) == alive_before, f"alive after the relay died:\n{run}"
    notifies = not built_without_libsystemd(run.out + run.err)
    assert (notify.count("READY=1") >= 1) == notifies, notify.texts()
    assert not LOCK.exists(), "the lock file was left behind"


# (id, WATCHDOG_USEC or None, the fewest WATCHDOG=1 in 11 s, the most)
NOTIFY_CASES = [
    # Beats at 0, 5 and 10 s, and pings every 2 s between them.
    ("watchdog_4s", "4000000", 5, 10),
    # No watchdog kept on the process: READY=1 and STOPPING=1, no pings.
    ("no_watchdog", None, 0, 0),
]


@pytest.mark.parametrize("watchdog_usec,fewest,most", [c[1:] for c in NOTIFY_CASES],
                         ids=[c[0] for c in NOTIFY_CASES])
def test_heartbeat_notifications(sim: LaunchedSimulator, notify: DatagramListener,
                                 watchdog_usec, fewest, most) -> None:
    env = {"NOTIFY_SOCKET": str(notify.path)}
    if watchdog_usec:
        env["WATCHDOG_USEC"] = watchdog_usec
    run = splinkctl("heartbeat", "--node", "0", "--duration", "11", env=env, timeout=40)
    assert run.status == 0, run
    if built_without_libsystemd(run.out + run.err):
        assert not notify.texts(), "notified without libsystemd"
        pytest.skip("built without libsystemd: it says so and sends nothing")
    assert eventually(lambda: notify.count("STOPPING=1") == 1, 2), notify.texts()
    texts = notify.texts()
    assert "READY=1" in texts[0], texts
    assert fewest <= notify.count("WATCHDOG=1") <= most, texts
    assert "STOPPING=1" in texts[-1], texts
    # Between beats no exchange is in progress, and none is said to be.
    assert "exchange" not in run.out + run.err, run


def test_hung_beat_is_told_and_pinged_within_its_bound(sim: LaunchedSimulator, session: Session,
                                                       notify: DatagramListener) -> None:
    # A beat whose exchange hangs within the library's bounds: pings every
    # 2 s go on, and the slow exchange is told in the journal.
    env = {"NOTIFY_SOCKET": str(notify.path), "WATCHDOG_USEC": "4000000"}
    beat = session.start("beat", "heartbeat", "--node", "0", env=env)
    assert beat.shows("heartbeat alive"), beat.err()
    if built_without_libsystemd(beat.out() + beat.err()):
        pytest.skip("built without libsystemd")
    assert eventually(lambda: notify.count("READY=1") >= 1, 10), beat.err()
    sim.ctl("silent", "--node", "0", "on")
    silenced = time.monotonic()
    time.sleep(9)
    assert notify.count("WATCHDOG=1", silenced + 5.5) >= 1, notify.texts()
    assert "exchange has run for" in beat.out(), beat.out()
    assert notify.count("STATUS=beat 2's exchange has run for") >= 1, notify.texts()
    assert beat.running(), "the hung heartbeat ended by itself"


def answered_beats(sim: LaunchedSimulator) -> int:
    stats = json.loads(sim.ctl("stats"))
    assert stats["heartbeats"][0] == stats["requests"][0], stats
    return int(stats["answers"][0])


def test_every_answered_beat_is_confirmed(session: Session) -> None:
    # Beats every 5 s for 27.5 s: the stop falls in the pause after the
    # sixth, so every beat the relay service answered was reported.
    sim = session.simulator("--nodes", "1")
    run = splinkctl("--json", "heartbeat", "--node", "0", "--duration", "27.5", timeout=60)
    assert run.status == 0, run
    alive = [d for d in run.documents() if d["kind"] == "alive"]
    answered = answered_beats(sim)
    assert answered >= 5, f"only {answered} beats answered"
    assert [d["beats"] for d in alive] == list(range(1, answered + 1)), run


def dead_pid() -> int:
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_forged_service_pid_is_ridden_through(session: Session) -> None:
    # ServicePid names a process that is gone for 4 s: neither watch ends on
    # the word; the heartbeat starts again after a beat the library could
    # not send, and both work on. After both end, no handle is left taken.
    sim = session.simulator("--nodes", "1")
    watch = session.start("watch", "--json", "events", "--node", "0")
    beat = session.start("beat", "--json", "heartbeat", "--node", "0")
    assert call_waiting(watch.pid)
    assert beat.shows(ALIVE_LINE), beat.out()
    forge = session.ops("forge", "forge-service-pid", str(dead_pid()), "4000").finish(15)
    assert forge.status == 0, forge
    alive_after_forge = beat.out().count(ALIVE_LINE) + 1
    assert beat.shows(ALIVE_LINE, alive_after_forge, 15), beat.out()
    sim.ctl("event", "--node", "0", GOOD_EVENT)
    assert watch.shows(EVENT_LINE), watch.out()
    assert watch.running() and beat.running(), (watch.out(), beat.out())
    for process in (watch, beat):
        process.signal(signal.SIGTERM)
    for process in (watch, beat):
        run = process.finish()
        assert run.status == 0 and END_SIGNAL in run.out, run
    assert status_json()["handles"] == [], status_json()


def test_a_reused_handle_delivers_no_events_of_its_last_owner(session: Session) -> None:
    # The first watch registers handle 1 on node 0 and takes an event past
    # a filter; the next owner of that handle number, on node 1, where
    # nothing is posted, must not read node 0's ring from that position.
    sim = session.simulator("--nodes", "2")
    first = session.start("first", "--json", "events", "--node", "0", "--filter", "40",
                          "--count", "1", "--timeout", "10")
    assert call_waiting(first.pid)
    sim.ctl("event", "--node", "0", "05 01 01 00 00 00 40 07")  # command 40: passed over
    sim.ctl("event", "--node", "0", "05 01 02 00 00 00 41 13 37")
    run = first.finish()
    assert run.status == 0 and run.out.count(EVENT_LINE) == 1, run
    second = splinkctl("--json", "events", "--node", "1", "--timeout", "5", timeout=30)
    assert second.status == 0 and END_TIMEOUT in second.out, second
    assert EVENT_LINE not in second.out, second


def own_dev_log(tmp_path: Path) -> DatagramListener:
    """A /dev/log of the case's own, on an overlay over /dev in this private
    mount namespace, so nothing of the host's /dev changes."""
    (tmp_path / "dev-upper").mkdir()
    (tmp_path / "dev-work").mkdir()
    subprocess.run(["mount", "-t", "overlay", "splink-dev", "-o",
                    f"lowerdir=/dev,upperdir={tmp_path}/dev-upper,workdir={tmp_path}/dev-work",
                    "/dev"], check=True)
    return DatagramListener(Path("/dev/log"))


def test_events_to_syslog(session: Session, tmp_path: Path) -> None:
    syslog = own_dev_log(tmp_path)
    try:
        sim = session.simulator("--nodes", "2")
        watch = session.start("watch", "events", "--node", "0", "--syslog")
        assert call_waiting(watch.pid)
        sim.ctl("event", "--node", "0", "05 02 01 00 00 00 0a 0b 0c")
        sim.ctl("reset-event", "--node", "0", "--code", "7")
        # A ring event whose header claims 265 bytes: the library refuses it.
        sim.ctl("event", "--node", "0", "05 00 03 01 00 00 01 02 03")
        sim.ctl("event", "--node", "0", "06 01 00 00 00 00 4a")
        assert eventually(lambda: syslog.count("command 4a") == 1, 15), syslog.texts()
        watch.signal(signal.SIGTERM)
        assert watch.finish().status == 0
        lines = syslog.texts()
    finally:
        syslog.close()
    # <30>: facility daemon (3), LOG_INFO (6); <28>: LOG_WARNING (4).
    for pattern in (r"^<30>.*splinkctl\[[0-9]+\]: node 0 event type 0x05 command 0a0b data 0c$",
                    r"^<28>.*: node 0 RESET event code 0x07 type 0x05 command 050210 data 07$",
                    r"^<28>.*: node 0 a malformed event .* was dropped",
                    r"^<30>.*: node 0 event type 0x06 command 4a data -$"):
        assert any(re.search(pattern, line) for line in lines), (pattern, lines)


# Under systemd, JOURNAL_STREAM names the stream standard output goes to:
# with --syslog the journal would get each event twice, so the events go by
# syslog only; without --syslog they stay on standard output. (--syslog,
# event lines expected on standard output)
JOURNAL_CASES = [("syslog", True, 0), ("stdout_only", False, 1)]


@pytest.mark.parametrize("syslog_flag,stdout_lines", [c[1:] for c in JOURNAL_CASES],
                         ids=[c[0] for c in JOURNAL_CASES])
def test_each_event_reaches_the_journal_once(session: Session, tmp_path: Path,
                                             syslog_flag: bool, stdout_lines: int) -> None:
    syslog = own_dev_log(tmp_path)
    try:
        sim = session.simulator("--nodes", "1")
        # JOURNAL_STREAM as systemd sets it: the device and inode of the
        # shell's standard output, which splinkctl inherits.
        script = 'export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); exec "$0" "$@"'
        args = ["events", "--node", "0", "--count", "1"] + (["--syslog"] if syslog_flag else [])
        watch = session.start("watch", "-c", script, program("SPLINKCTL"), *args,
                              binary="/bin/sh")
        assert call_waiting(watch.pid)
        sim.ctl("event", "--node", "0", "06 01 00 00 00 00 4a")
        run = watch.finish()
        assert run.status == 0, run
        assert run.out.count("  event 1  ") == stdout_lines, run
        assert syslog.count("command 4a") == (1 if syslog_flag else 0), syslog.texts()
    finally:
        syslog.close()


def test_alive_every_writes_a_periodic_summary(sim: LaunchedSimulator) -> None:
    # Beats at about 0, 5, 10 and 15 s: with --alive-every 9 the first beat
    # and the one 10 s later get a line, each with the beats so far.
    run = splinkctl("--json", "heartbeat", "--node", "0", "--alive-every", "9",
                    "--duration", "17", timeout=40)
    assert run.status == 0, run
    alive = [d["beats"] for d in run.documents() if d.get("kind") == "alive"]
    assert alive == [1, 3], run
    assert json.loads(sim.ctl("stats"))["answers"][0] >= 4, "fewer beats than the case needs"


def test_a_relay_started_again_on_its_segment_ends_both_watches(session: Session) -> None:
    # A relay service killed and started again takes over the segment it
    # left and clears its records: the handles of the watches are gone. Both
    # end as service_lost (exit 5, for their units to start them again)
    # instead of waiting on a registration nobody serves.
    sim = session.simulator("--nodes", "1")
    watch = session.start("watch", "--json", "events", "--node", "0")
    assert call_waiting(watch.pid)
    beat = session.start("beat", "--json", "heartbeat", "--node", "0")
    assert beat.shows(ALIVE_LINE), beat.out()
    sim.kill_hard()
    session.simulator("--nodes", "1")
    events, heartbeat = watch.finish(30), beat.finish(30)
    for run in (events, heartbeat):
        assert run.status == EXIT["ServiceUnavailable"], run
        assert END_SERVICE_LOST in run.out, run
    assert '"verdict":"handle_reset"' in events.out, events


def test_a_heartbeat_lost_before_its_first_beat_says_ready_first(
        session: Session, notify: DatagramListener) -> None:
    # The relay service dies before the first beat is answered: the watch
    # ends as service_lost (exit 5) and tells READY=1 before STOPPING=1, for
    # a service that exits before READY=1 counts as failed under systemd,
    # whatever its exit status, instead of being started again.
    sim = session.simulator("--nodes", "1", "--silent", "0")
    beat = session.start("beat", "--json", "heartbeat", "--node", "0",
                         env={"NOTIFY_SOCKET": str(notify.path)})
    assert eventually(LOCK.exists, 10), "the first beat never began"
    sim.kill_hard()
    run = beat.finish(30)
    assert run.status == EXIT["ServiceUnavailable"], run
    assert ALIVE_LINE not in run.out, run
    if built_without_libsystemd(run.out + run.err):
        pytest.skip("built without libsystemd")
    texts = notify.texts()
    ready = [i for i, t in enumerate(texts) if "READY=1" in t.split("\n")]
    stopping = [i for i, t in enumerate(texts) if "STOPPING=1" in t.split("\n")]
    assert ready and stopping and ready[0] < stopping[0], texts


# A stop while the relay service has gone away (stopped, leaving its segment
# with SpCount 0): the withdrawal and the close would each sit out the
# library's readiness wait for nothing. The stop notices and leaves within a
# look, exit 5, nothing left held. (id, the watch's arguments)
STOPPED_RELAY_CASES = [
    ("events", ["events", "--node", "0"]),
    ("heartbeat", ["heartbeat", "--node", "0"]),
]


@pytest.mark.parametrize("args", [c[1] for c in STOPPED_RELAY_CASES],
                         ids=[c[0] for c in STOPPED_RELAY_CASES])
def test_a_stop_notices_a_relay_that_stopped_meanwhile(session: Session, args) -> None:
    sim = session.simulator("--nodes", "1", "--keep-segment")
    watch = session.start("watch", "--json", *args)
    if args[0] == "events":
        assert call_waiting(watch.pid)
    else:
        assert watch.shows(ALIVE_LINE), watch.out()
    assert sim.stop() == 0
    watch.signal(signal.SIGTERM)
    run = watch.finish(30)
    assert run.status == EXIT["ServiceUnavailable"], run
    assert '"verdict":"relay_stopped"' in run.out, run
    assert not LOCK.exists(), "a lock was left behind"
