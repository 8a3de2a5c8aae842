"""splinkctl's metrics for Prometheus against the simulator: `metrics` says
in its families what status sees in each stuck state, and writes its file
atomically or fails with exit 10; `events --metrics` and `heartbeat
--metrics` count what they took and saw, write their file on each change,
and count from 0 again in the run after a relay-service restart ended them
(the file is never read back). Every
exposition the tools produce passes `promtool check metrics`."""

from __future__ import annotations

import json
import re
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest
from conftest import (EXIT, LOCK, SOURCE_DIR, Background, MetricKey, Session, check_metrics,
                      eventually, handle_waiting, metric_key, metric_samples, program,
                      read_metrics_file, splinkctl)
from sim_launcher import LaunchedSimulator

GOOD_EVENT = ["03", "01", "00", "00", "00", "00", "42"]
SLOT_SIZE = 256
NODES = 2
ALL_SLOTS = 255


def malformed_event() -> List[str]:
    """A slot-full event whose header claims 6 + 1 + 258 = 265 bytes."""
    return ["03", "01", "02", "01", "00", "00"] + ["5a"] * (SLOT_SIZE - 6)


def up(value: int) -> Dict[MetricKey, Any]:
    return {metric_key("splink_up"): value}


def handles(taken: int, dead: int, free: int) -> Dict[MetricKey, Any]:
    return {metric_key("splink_handles", state="taken"): taken,
            metric_key("splink_handles", state="dead_owner"): dead,
            metric_key("splink_handles", state="free"): free}


def problem(kind: str) -> Dict[MetricKey, Any]:
    return {metric_key("splink_problems", problem=kind): 1}


def node_state(node: int, value: int) -> Dict[MetricKey, Any]:
    return {metric_key("splink_node_state", node=str(node)): value}


# --- the states each case sets up ---------------------------------------------


def healthy(session: Session) -> None:
    session.simulator("--nodes", str(NODES))


def stale_lock(session: Session) -> None:
    session.simulator("--nodes", str(NODES))
    LOCK.touch()  # held open by no process
    time.sleep(11)  # older than the 10 s after which it counts as stale


def dead_owner_handle(session: Session) -> None:
    session.simulator("--nodes", str(NODES))
    run = session.ops("dead", "withdraw-and-die", "0").finish(20)
    assert run.out.split()[:1] == ["handle"], run


def node_not_ready(session: Session) -> None:
    sim = session.simulator("--nodes", str(NODES))
    sim.ctl("state", "--node", "1", "--value", "2")


def reset_in_progress(session: Session) -> None:
    sim = session.simulator("--nodes", str(NODES))
    sim.ctl("reset", "--seconds", "60")


def no_relay_service(session: Session) -> None:
    pass


HEALTHY: Dict[MetricKey, Any] = {
    **up(1), metric_key("splink_segment_present"): 1, metric_key("splink_sp_nodes"): NODES,
    **node_state(0, 1), **node_state(1, 1), metric_key("splink_reset_in_progress"): 0,
    **handles(0, 0, ALL_SLOTS), metric_key("splink_lock_present"): 0,
    metric_key("splink_lock_stale"): 0}

# (id, set-up, the samples expected besides HEALTHY's, the families that
# must be absent). Every splink_problems series not named is 0; an absent
# lock has no splink_lock_age_seconds.
STATUS_CASES: List[Any] = [
    ("healthy_region", healthy, {}, []),
    ("stale_lock", stale_lock,
     {metric_key("splink_lock_present"): 1, metric_key("splink_lock_stale"): 1,
      metric_key("splink_lock_age_seconds"): (10, 60), **problem("stale_lock")}, []),
    ("dead_owner_handle", dead_owner_handle,
     {**handles(0, 1, ALL_SLOTS - 1), **problem("dead_handles")}, []),
    ("node_not_ready", node_not_ready, node_state(1, 2), []),
    ("reset_in_progress", reset_in_progress,
     {**problem("reset_in_progress"), metric_key("splink_reset_in_progress"): 1}, []),
    ("no_relay_service", no_relay_service,
     {**up(0), metric_key("splink_segment_present"): 0},
     ["splink_sp_nodes", "splink_node_state", "splink_reset_in_progress", "splink_handles",
      "splink_service_pid"]),
]


def families(samples: Dict[MetricKey, float]) -> set:
    return {name for name, _ in samples}


@pytest.mark.parametrize("set_up,expected,absent", [c[1:] for c in STATUS_CASES],
                         ids=[c[0] for c in STATUS_CASES])
def test_metrics_say_what_status_sees(session: Session, set_up: Callable[[Session], None],
                                      expected: Dict[MetricKey, float], absent: List[str]) -> None:
    set_up(session)
    service_pid = status_document().get("service", {}).get("pid")
    version = splinkctl("--version").out.split()[-1]
    printed = splinkctl("metrics")
    assert printed.status == 0, printed  # problems are in the metrics, not the exit status
    check_metrics(printed.out, "metrics on standard output")
    output = session.directory / "splink-status.prom"
    written = splinkctl("metrics", "--output", str(output))
    assert written.status == 0 and written.out == "", written
    assert (output.stat().st_mode & 0o777) == 0o644
    assert [p.name for p in session.directory.iterdir() if p.name.startswith(".")] == [], \
        "a temporary file was left"

    for samples in (metric_samples(printed.out), read_metrics_file(output)):
        want: Dict[MetricKey, Any] = {key: value for key, value in HEALTHY.items()
                                      if key[0] not in absent}
        want.update(expected)
        for key, value in want.items():
            got = samples.get(key)
            if isinstance(value, tuple):  # a range
                assert got is not None and value[0] <= got <= value[1], f"{key}: {got}"
            else:
                assert got == value, f"{key}: {got}, not {value}"
        problems = {key: value for key, value in samples.items() if key[0] == "splink_problems"}
        assert len(problems) >= 12, "every problem kind has a series"
        for key, value in problems.items():
            assert value == want.get(key, 0), f"{key}: {value}"
        assert not families(samples) & set(absent), samples
        if samples[metric_key("splink_lock_present")] == 0:
            assert "splink_lock_age_seconds" not in families(samples), samples
        assert samples[metric_key("splink_build_info", version=version)] == 1, samples
        assert [k for k in samples if k[0] == "splink_build_info"] == \
            [metric_key("splink_build_info", version=version)]
        if "splink_service_pid" not in absent:
            assert samples[metric_key("splink_service_pid")] == service_pid, samples
        assert samples[metric_key("splink_metrics_scrape_duration_seconds")] < 10
    stamp = read_metrics_file(output)[metric_key("splink_metrics_written_timestamp_seconds",
                                                 mode="status", file="splink-status.prom")]
    assert abs(stamp - time.time()) < 60


def test_metrics_write_failure_and_json(session: Session) -> None:
    session.simulator("--nodes", "1")
    missing = session.directory / "missing" / "splink-status.prom"
    run = splinkctl("metrics", "--output", str(missing))
    assert run.status == EXIT["OutputFailed"], run
    assert "open: No such file or directory (errno 2)" in run.err, run
    run = splinkctl("metrics", "--json")
    assert run.status == EXIT["Usage"] and '"error":"usage"' in run.err, run


# --- the watches' files ---------------------------------------------------------


def event_count(kind: str) -> MetricKey:
    return metric_key("splink_events_total", node="0", kind=kind)


def beats(result: str) -> MetricKey:
    return metric_key("splink_heartbeat_beats_total", node="0", result=result)


def restarts(mode: str) -> MetricKey:
    return metric_key("splink_service_restarts_seen_total", mode=mode, node="0")


def file_shows(path: Path, want: Dict[MetricKey, float],
               seconds: float = 10) -> Dict[MetricKey, float]:
    """Waits until the file holds `want`; its samples."""
    last: Dict[MetricKey, float] = {}

    def holds() -> bool:
        nonlocal last
        last = read_metrics_file(path)
        return all(last.get(key) == value for key, value in want.items())

    assert eventually(holds, seconds), f"{path} never showed {want}; last: {last}"
    return last


def status_document() -> Dict:
    """`status --json`'s report, read without the suite's schema check: these
    cases test the metrics, and only ask status whether a wait is armed."""
    done = subprocess.run([program("SPLINKCTL"), "status", "--json"], capture_output=True,
                          text=True, timeout=30)
    return dict(json.loads(done.stdout.splitlines()[0]))


def waiting(watch: Background) -> bool:
    return eventually(lambda: handle_waiting(status_document(), watch.pid), 10)


def restart_relay(session: Session, sim: LaunchedSimulator) -> LaunchedSimulator:
    """As a relay service restart does: the old segment removed, a new one made."""
    assert sim.stop() == 0
    return session.simulator("--nodes", "1")


def test_events_metrics_count_and_start_again_after_a_restart(session: Session) -> None:
    sim = session.simulator("--nodes", "1")
    path = session.directory / "splink-eventlog-0.prom"
    watch = session.start("watch", "events", "--node", "0", "--metrics", str(path))
    assert waiting(watch)
    zero = {event_count(k): 0 for k in ("event", "reset", "malformed", "too_long")}
    file_shows(path, {**zero, restarts("events"): 0})

    before = time.time()
    sim.ctl("event", "--node", "0", *GOOD_EVENT)
    file_shows(path, {event_count("event"): 1})
    sim.ctl("reset-event", "--node", "0", "--code", "7")
    file_shows(path, {event_count("reset"): 1})
    sim.ctl("event", "--node", "0", *malformed_event())
    samples = file_shows(path, {event_count("event"): 1, event_count("reset"): 1,
                                event_count("malformed"): 1, event_count("too_long"): 0})
    last = samples[metric_key("splink_events_last_timestamp_seconds", node="0")]
    assert before - 1 <= last <= time.time() + 1, last

    sim = restart_relay(session, sim)
    run = watch.finish()
    assert run.status == EXIT["ServiceUnavailable"], run
    file_shows(path, {event_count("event"): 1, restarts("events"): 1}, seconds=0)

    # The service manager starts it again: it counts from 0, whatever the
    # file held (Prometheus takes the drop as a counter reset).
    again = session.start("again", "events", "--node", "0", "--metrics", str(path))
    assert waiting(again)
    sim.ctl("event", "--node", "0", *GOOD_EVENT)
    file_shows(path, {event_count("event"): 1, event_count("reset"): 0,
                      event_count("malformed"): 0, restarts("events"): 0})
    stamp = metric_key("splink_metrics_written_timestamp_seconds", mode="events",
                       file=path.name)
    assert stamp in read_metrics_file(path)


def test_heartbeat_metrics_count_and_start_again_after_a_restart(session: Session) -> None:
    sim = session.simulator("--nodes", "1")
    path = session.directory / "splink-heartbeat-0.prom"
    first = session.start("first", "heartbeat", "--node", "0", "--metrics", str(path))
    file_shows(path, {beats("ok"): 1, beats("failed"): 0, restarts("heartbeat"): 0})
    sim.ctl("reply-status", "--node", "0", "--value", "1", "--count", "1")
    run = first.finish()
    assert run.status == EXIT["HeartbeatFailed"], run
    samples = file_shows(path, {beats("failed"): 1}, seconds=0)
    good_at = samples[metric_key("splink_heartbeat_last_success_timestamp_seconds", node="0")]
    assert abs(good_at - time.time()) < 30

    second = session.start("second", "heartbeat", "--node", "0", "--metrics", str(path))
    file_shows(path, {beats("ok"): 1, beats("failed"): 0})
    sim = restart_relay(session, sim)
    run = second.finish()
    assert run.status == EXIT["ServiceUnavailable"], run
    file_shows(path, {restarts("heartbeat"): 1, beats("failed"): 0}, seconds=0)

    third = session.start("third", "heartbeat", "--node", "0", "--duration", "2", "--metrics",
                          str(path))
    run = third.finish()
    assert run.status == 0, run
    file_shows(path, {beats("ok"): 1, beats("failed"): 0, restarts("heartbeat"): 0}, seconds=0)


def test_a_failed_metrics_write_does_not_end_the_watch(session: Session) -> None:
    sim = session.simulator("--nodes", "1")
    directory = session.directory / "later"
    path = directory / "splink-eventlog-0.prom"
    watch = session.start("watch", "events", "--node", "0", "--metrics", str(path))
    assert waiting(watch)
    sim.ctl("event", "--node", "0", *GOOD_EVENT)
    assert watch.shows("event 1")
    assert "cannot write the metrics file" in watch.err(), watch.err()
    directory.mkdir()  # the directory comes later, as node exporter's may
    sim.ctl("event", "--node", "0", *GOOD_EVENT)
    file_shows(path, {event_count("event"): 2})
    watch.signal(signal.SIGTERM)
    run = watch.finish()
    assert run.status == 0, run  # the failed writes did not change it
    assert run.err.count("cannot write the metrics file") == 1, run
    assert run.err.count("is written again") == 1, run


def rewrite_seconds() -> int:
    """The watch files' longest quiet interval, from the header that states it."""
    header = (SOURCE_DIR / "tools" / "common" / "service_timeouts.h").read_text()
    matched = re.search(r"kMetricsRewriteSeconds = (\d+);", header)
    assert matched, "kMetricsRewriteSeconds not found"
    return int(matched.group(1))


def test_an_idle_watch_rewrites_its_file(session: Session) -> None:
    # As the service manager runs it: default signal dispositions, nothing
    # that ends it early, no event at all for longer than the rewrite
    # interval. The file must still be rewritten, or its age alert fires on
    # a healthy host.
    session.simulator("--nodes", "1")
    path = session.directory / "splink-eventlog-0.prom"
    watch = session.start("watch", "events", "--node", "0", "--metrics", str(path),
                          default_signals=True)
    assert waiting(watch)
    stamp = metric_key("splink_metrics_written_timestamp_seconds", mode="events",
                       file=path.name)
    first = file_shows(path, {event_count("event"): 0})[stamp]
    interval = rewrite_seconds()
    assert eventually(lambda: read_metrics_file(path).get(stamp, 0) > first, interval + 5), \
        f"not rewritten within {interval + 5} s"
    later = read_metrics_file(path)
    assert later[stamp] - first >= interval - 1, (first, later[stamp])
    assert later[event_count("event")] == 0
    watch.signal(signal.SIGTERM)
    assert watch.finish().status == 0
