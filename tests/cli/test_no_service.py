"""splinkctl before any relay service runs: usage, help, input checks, the
pre-check's verdicts, and failed output. Nothing here may create the segment."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import (EXIT, Session, expect_run, json_documents, sanitizer_build, segment_exists,
                      splinkctl)

USAGE, INTERRUPTED, NOT_RUNNING = EXIT["Usage"], EXIT["Interrupted"], EXIT["ServiceUnavailable"]
OUTPUT_FAILED, OVER_WAIT_LIMIT = EXIT["OutputFailed"], EXIT["WaitLimit"]
SUBCOMMAND_LIST = "nodes, send, events, heartbeat, status, metrics, recover"
EMPTY_REQUEST = ["01", "00", "00", "00", "00", "00"]

# (id, arguments, exit status, texts on stdout, texts on stderr)
USAGE_CASES = [
    ("version", ["--version"], 0, ["splinkctl "], []),
    ("version_short", ["-V"], 0, ["splinkctl "], []),
    ("help", ["help"], 0, ["Usage:"], []),
    ("help_of_a_subcommand_after_a_global_option", ["--wait-limit", "5", "help", "send"], 0,
     ["send [OPTIONS] [HEX...]"], []),
    ("unknown_subcommand_is_named", ["sned", "--node", "0"], USAGE, [],
     [f"unknown subcommand 'sned'; the subcommands are {SUBCOMMAND_LIST}"]),
    ("help_of_an_unknown_subcommand_json", ["--json", "help", "sned"], USAGE, [],
     ['{"kind":"error","error":"usage","message":"unknown subcommand \'sned\'']),
    ("nan_timeout", ["events", "--node", "0", "--timeout", "nan"], USAGE, [],
     ["'nan' is not a finite number"]),
    ("inf_duration_json", ["heartbeat", "--node", "0", "--duration", "inf", "--json"], USAGE, [],
     ['{"kind":"error","error":"usage","message":"--duration: \'inf\' is not a finite number']),
    # One number validator: the same text is refused by every option.
    ("seconds_with_a_space_timeout", ["events", "--node", "0", "--timeout", " 5"], USAGE, [], []),
    ("seconds_with_a_space_min_age", ["recover", "--dry-run", "--min-age", " 5"], USAGE, [], []),
    ("node_with_a_space", ["events", "--node", " 1"], USAGE, [], []),
    ("json_usage_error", ["--json", "nodes", "--no-such-option"], USAGE, [], ['"kind":"error"']),
    ("nodes_without_a_segment", ["nodes"], NOT_RUNNING, [],
     ["no relay-service segment: the relay service is not running"]),
    # A call that cannot succeed is not made: no segment means no relay
    # service, and the library would create an empty segment and wait.
    ("send_without_a_segment_fails_fast", ["--wait-limit", "10", "send", "--node", "0",
                                           *EMPTY_REQUEST], NOT_RUNNING, [],
     ["not started: OpenSPDriverNode cannot succeed: no relay-service segment: the relay "
      "service is not running (--wait-anyway makes the call all the same)"]),
    ("send_without_a_segment_fails_fast_json", ["--json", "send", "--node", "0", *EMPTY_REQUEST],
     NOT_RUNNING, [], ['"error":"no_segment","call":"OpenSPDriverNode"']),
    # Asked to wait anyway, the wait limit still refuses a wait that long.
    ("send_anyway_over_the_wait_limit", ["--wait-limit", "10", "--wait-anyway", "send", "--node",
                                         "0", *EMPTY_REQUEST], OVER_WAIT_LIMIT, [],
     ["no relay-service segment: the relay service is not running",
      "OpenSPDriverNode will wait up to 45 s: for the relay service to report SPs (SpCount 0)",
      "not started: OpenSPDriverNode would wait up to 45 s, longer than --wait-limit 10 s"]),
]


@pytest.mark.parametrize("args,status,outs,errs", [c[1:] for c in USAGE_CASES],
                         ids=[c[0] for c in USAGE_CASES])
def test_usage_and_precheck(session: Session, args, status, outs, errs) -> None:
    run = splinkctl(*args)
    expect_run(run, status, outs, errs)
    if "--json" in args and status == USAGE:
        json_documents(run.err, "stderr")  # the error, as JSON only
    assert not segment_exists(), "a refused or read-only command created the segment"


def test_sim_version(session: Session) -> None:
    done = subprocess.run([os.environ["SPRELAY_SIM"], "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.startswith("sprelay-sim "), done


def test_status_and_recover_without_a_segment(session: Session) -> None:
    run = splinkctl("status")
    assert run.status == NOT_RUNNING and run.out == "", run
    assert run.err.strip() == "splinkctl: no relay-service segment: is the relay service running?"
    run = splinkctl("status", "--json")
    assert run.status == NOT_RUNNING and run.documents()[0]["segment"] is False, run
    assert splinkctl("recover").status == 0
    assert not segment_exists()


def test_json_usage_error_not_utf8_is_escaped(session: Session) -> None:
    run = splinkctl("--json", "nodes", os.fsdecode(b"--bogus\xff"))
    assert run.status == USAGE, run
    assert '"error":"usage"' in run.err and "--bogus\\\\xff" in run.err, run
    json_documents(run.err, "stderr")


# (id, file contents, arguments after "send --node 0 --batch FILE", texts on stderr)
BATCH_CASES = [
    ("json_line_not_utf8", b"01 00 00 00 00 00\n01 \xff\xfe zz\n", ["--json"],
     ["line 2: ", "\\\\xff\\\\xfe"]),
    ("line_over_the_cap", b"01 00 00 00 00 00\n" + b" " * 40000 + b"\n", [],
     ["line 2: longer than 32768 bytes"]),
]


@pytest.mark.parametrize("contents,options,errs", [c[1:] for c in BATCH_CASES],
                         ids=[c[0] for c in BATCH_CASES])
def test_batch_refused_before_sending(session: Session, tmp_path: Path, contents, options,
                                      errs) -> None:
    batch = tmp_path / "batch"
    batch.write_bytes(contents)
    run = splinkctl(*options, "send", "--node", "0", "--batch", str(batch))
    assert run.status == USAGE, run
    for text in errs:
        assert text in run.err, run
    if "--json" in options:
        json_documents(run.err, "stderr")


# Batch reading stays small: a few MiB, far below this.
MAX_BATCH_KIB = 65536


def peak_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def test_batch_from_dev_zero_is_refused_at_the_cap(session: Session) -> None:
    # One endless line: refused at the cap, memory bounded. The address-space
    # limit keeps a reader that does not stop from taking the machine's memory
    # (a sanitizer build reserves terabytes of shadow: there VmHWM alone bounds it).
    limit = "" if sanitizer_build() else "ulimit -v 1048576;"
    reader = session.start("zero", "-c", limit + ' exec "$@"', "-", os.environ["SPLINKCTL"],
                           "send", "--node", "0", "--batch", "/dev/zero", binary="/bin/bash")
    time.sleep(0.3)
    peak = peak_kib(reader.pid)
    reader.signal(signal.SIGTERM)
    run = reader.finish(5)
    assert run.status == USAGE and "line 1: longer than 32768 bytes" in run.err, run
    assert peak < MAX_BATCH_KIB, f"VmHWM {peak} KiB while reading"


def test_batch_from_a_fifo_without_a_writer_is_interruptible(session: Session,
                                                            tmp_path: Path) -> None:
    fifo = tmp_path / "silent"
    os.mkfifo(fifo)
    reader = session.start("fifo", "send", "--node", "0", "--batch", str(fifo))
    time.sleep(0.3)
    reader.signal(signal.SIGTERM)
    run = reader.finish(5)
    assert run.status == INTERRUPTED, run
    assert "interrupted while reading the batch: nothing sent" in run.err, run


def test_batch_from_standard_input_stuck_mid_line(session: Session, tmp_path: Path) -> None:
    fifo = tmp_path / "stuck"
    os.mkfifo(fifo)
    keep_open = os.open(fifo, os.O_RDWR)
    try:
        os.write(keep_open, b"\0" * 20000)
        with open(fifo, "rb") as stdin:
            reader = session.start("stdin", "send", "--node", "0", "--batch", "-",
                                   default_signals=True, stdin=stdin)
        time.sleep(0.3)
        peak = peak_kib(reader.pid)
        reader.signal(signal.SIGINT)
        run = reader.finish(5)
    finally:
        os.close(keep_open)
    assert run.status == INTERRUPTED, run
    assert "interrupted while reading the batch: nothing sent" in run.err, run
    assert peak < MAX_BATCH_KIB, f"VmHWM {peak} KiB while reading"


def test_help_into_a_full_disk(session: Session) -> None:
    with open("/dev/full", "wb") as full:
        assert splinkctl("--help", stdout=full).status == OUTPUT_FAILED
