"""splinkctl nodes and send against the simulator: healthy nodes, refused and
built messages, the SP's answers, resets, the lock file, failed output, and
a relay service that dies under an exchange; sprelay-sim's own CLI."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import (EXIT, HEADER, LOCK, Session, eventually, expect_run, json_documents,
                      metric_key, metric_samples, splinkctl)
from sim_launcher import LaunchedSimulator

REQUEST = ["01", "02", "00", "00", "00", "00", "10", "01"]
EMPTY_REQUEST = ["01", "00", "00", "00", "00", "00"]


def test_nodes_healthy(sim: LaunchedSimulator) -> None:
    run = splinkctl("nodes")
    assert run.status == 0, run
    assert f"SpCount 2 (RC_SUCCESS); relay service pid {sim.pid} alive" in run.out, run
    documents = splinkctl("--json", "nodes").documents()
    assert documents, "nodes --json printed nothing"


# (id, arguments, exit status, texts on stdout, texts on stderr)
SEND_CASES = [
    ("header_says_6_9_given", ["send", "--node", "0", *EMPTY_REQUEST, "aa", "bb", "cc"],
     EXIT["Usage"], [],
     ["the header says 6 + CommandLength 0 + DataLength 0 = 6 bytes, but 9 were given"]),
    ("header_says_8_7_given", ["send", "--node", "0", "01", "02", "00", "00", "00", "00", "10"],
     EXIT["Usage"], [], ["the missing ones as 00"]),
    ("header_mismatch_json",
     ["--json", "send", "--node", "0", "01", "02", "00", "00", "00", "00", "10"], EXIT["Usage"], [],
     ['{"kind":"error","message":"the header says']),
    ("header_mismatch_as_is", ["send", "--node", "0", "--as-is", *EMPTY_REQUEST, "aa", "bb", "cc"],
     0, [], ["the exchange sends 6 (extra bytes dropped)"]),
    ("node_without_sp_fails_fast", ["--wait-limit", "5", "send", "--node", "5", *REQUEST],
     EXIT["ServiceUnavailable"], [],
     ["not started: OpenSPDriverNode cannot succeed: node 5 has no SP (State 0)"]),
    ("node_without_sp_anyway_over_the_wait_limit",
     ["--wait-limit", "5", "--wait-anyway", "send", "--node", "5", *REQUEST],
     EXIT["WaitLimit"], [], ["node 5 has no SP (State 0)",
                             "OpenSPDriverNode will wait up to 90 s: for node 5 to become ready"]),
    # Numbers are decimal: 010 is node 10 (no SP there), not octal 8.
    ("node_number_is_decimal", ["send", "--node", "010", *REQUEST], EXIT["ServiceUnavailable"], [],
     ["node 10 has no SP"]),
    ("built_message", ["send", "--node", "0", "--type", "21", "--command", "07", "--data", "01 02"],
     0, ["reply 21 01 02 00 00 00 07 01 02"], []),
    ("built_message_too_long_a_command",
     ["send", "--node", "0", "--type", "21", "--command", "aa" * 256], EXIT["Usage"], [],
     ["CommandLength holds at most 255"]),
]


@pytest.mark.parametrize("args,status,outs,errs", [c[1:] for c in SEND_CASES],
                         ids=[c[0] for c in SEND_CASES])
def test_send(sim: LaunchedSimulator, args, status, outs, errs) -> None:
    run = splinkctl(*args)
    expect_run(run, status, outs, errs)


# (id, simulator command before the send, exit status, texts on stdout, texts on stderr)
SP_ANSWER_CASES = [
    ("reply_status_nonzero", ["reply-status", "--node", "0", "--value", "5", "--count", "1"],
     EXIT["ReplyStatus"], ["RC_SUCCESS"], ["the SP answered with Status 0x05"]),
    ("busy_once_progress_says_why", ["fail", "--node", "0", "--status", "22", "--count", "1"], 0,
     [],
     ["(the SP's last answer was status 22: busy, the library pauses 5 s and tries again"]),
    ("five_refusals", ["fail", "--node", "0", "--status", "3", "--count", "5"],
     EXIT["LibraryError"], [],
     ["the SP refused 5 times (last status 3); the library declared a reset; "
      "the relay service must clear it"]),
]


@pytest.mark.parametrize("setup,status,outs,errs", [c[1:] for c in SP_ANSWER_CASES],
                         ids=[c[0] for c in SP_ANSWER_CASES])
def test_sp_answers(sim: LaunchedSimulator, setup, status, outs, errs) -> None:
    sim.ctl(*setup)
    run = splinkctl("send", "--node", "0", *REQUEST)
    assert run.status == status, run
    for text in outs:
        assert text in run.out, run
    for text in errs:
        assert text in run.err, run


def test_declared_reset_is_cleared_by_the_simulator(sim: LaunchedSimulator) -> None:
    sim.ctl("fail", "--node", "0", "--status", "3", "--count", "5")
    assert splinkctl("send", "--node", "0", *REQUEST).status == EXIT["LibraryError"]
    # The simulator clears a declared reset by itself (after 1 s by default).
    assert eventually(lambda: splinkctl("-q", "nodes").status == 0, 6)


def test_escaped_echo_of_a_batch_line(sim: LaunchedSimulator, tmp_path: Path) -> None:
    batch = tmp_path / "batch"
    batch.write_bytes(b"01 02 00 00 00 00 10 01\n01 \x1b[2J zz\n")
    run = splinkctl("send", "--node", "0", "--batch", str(batch))
    assert run.status == EXIT["Usage"], run
    assert "\\x1b[2J" in run.err and "\x1b" not in run.err, run


def test_reset_in_progress(sim: LaunchedSimulator) -> None:
    sim.ctl("reset", "--seconds", "30")
    run = splinkctl("nodes")
    assert run.status == EXIT["ProblemsFound"], run
    assert "a reset is in progress (ResetInProgress 1)" in run.err, run
    run = splinkctl("--wait-limit", "5", "send", "--node", "0", *REQUEST)
    assert run.status == EXIT["WaitLimit"], run
    assert "a reset is in progress (ResetInProgress 1): the relay service must clear it" in run.err
    assert "OpenSPDriverNode will wait up to 45 s: for the reset in progress to end" in run.err
    run = splinkctl("-q", "--wait-limit", "5", "send", "--node", "0", *REQUEST)
    assert run.status == EXIT["WaitLimit"], run
    assert "will wait up to" not in run.err and "not started" in run.err, run


def test_ctrl_c_during_the_open(sim: LaunchedSimulator, session: Session) -> None:
    # The open ends when the reset does; the command is reported as interrupted.
    sim.ctl("reset", "--seconds", "30")
    sender = session.start("send", "send", "--node", "0", *REQUEST)
    time.sleep(0.5)
    sender.signal(signal.SIGINT)
    time.sleep(0.3)
    sim.ctl("reset", "off")
    run = sender.finish(20)
    assert run.status == EXIT["Interrupted"], run
    assert "received: stopping once the library call in progress returns" in run.err, run


def test_progress_while_a_reset_runs(sim: LaunchedSimulator) -> None:
    sim.ctl("reset", "--seconds", "3")
    run = splinkctl("send", "--node", "0", *REQUEST)
    assert run.status == 0, run
    assert ("OpenSPDriverNode: waiting for the reset in progress to end (ResetInProgress 1); "
            "2 s so far, at most 45 s") in run.err, run


def test_lock_file_present(sim: LaunchedSimulator) -> None:
    # The pre-checks look at the lock file's age, not for its holders (status
    # and recover do): a present lock is no verdict.
    LOCK.touch()
    assert splinkctl("nodes").status == 0
    run = splinkctl("--wait-limit", "30", "send", "--node", "0", *REQUEST)
    assert run.status == EXIT["WaitLimit"], run
    for text in (f"the lock file {LOCK} is present (0",
                 "splinkctl recover removes a stale one", "would wait up to 44 s"):
        assert text in run.err, run


def test_output_into_a_full_disk(sim: LaunchedSimulator, tmp_path: Path) -> None:
    with open("/dev/full", "wb") as full:
        run = splinkctl("nodes", stdout=full)
        assert run.status == EXIT["OutputFailed"], run
        assert ("writing the output failed (No space left on device): what was printed is "
                "incomplete; the command's exit status would have been 0") in run.err, run
        run = splinkctl("--json", "nodes", stdout=full)
        assert run.status == EXIT["OutputFailed"], run
        assert '"error":"output_failed","replaced_status":0' in run.err, run
        json_documents(run.err, "stderr")
        batch = tmp_path / "batch"
        batch.write_text((" ".join(EMPTY_REQUEST) + "\n") * 3)
        run = splinkctl("send", "--node", "0", "--batch", str(batch), stdout=full)
        assert run.status == EXIT["OutputFailed"], run
        assert "the output failed: 2 message(s) not sent" in run.err, run


def closed_pipe_run(args: list, read_delay: float = 0.0) -> tuple:
    """splinkctl under default signal dispositions writing into a pipe whose
    reader has gone: its exit status, standard error, and seconds taken."""
    reader_gone_read, writer = os.pipe()
    os.close(reader_gone_read)
    time.sleep(read_delay)
    started = time.monotonic()
    done = subprocess.run(["/usr/bin/env", "--default-signal", os.environ["SPLINKCTL"], *args],
                          stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                          timeout=30)
    os.close(writer)
    return done.returncode, done.stderr.decode(errors="replace"), time.monotonic() - started


# The long-running modes end on their own once their reader has gone, within
# a look, instead of watching on for nobody until their timeout.
@pytest.mark.parametrize("args", [["nodes"], ["events", "--node", "0", "--timeout", "60"],
                                  ["heartbeat", "--node", "0", "--duration", "60"]],
                         ids=["nodes", "events", "heartbeat"])
def test_output_into_a_closed_pipe(sim: LaunchedSimulator, args) -> None:
    status, err, seconds = closed_pipe_run(args)
    assert status == EXIT["OutputFailed"], err
    assert "writing the output failed (Broken pipe)" in err or args != ["nodes"], err
    assert seconds < 20, f"took {seconds:.1f} s to notice"


def test_sim_ctl_escapes_what_it_echoes(sim: LaunchedSimulator) -> None:
    done = subprocess.run([os.environ["SPRELAY_SIM"], "ctl", "--control", sim.control,
                           "\x1b[2Jcommand"], capture_output=True, text=True)
    assert done.returncode == EXIT["Usage"], done
    assert 'unknown command "\\x1b[2Jcommand"' in done.stderr and "\x1b" not in done.stderr, done


def test_second_simulator_refused(sim: LaunchedSimulator, tmp_path: Path) -> None:
    done = subprocess.run([os.environ["SPRELAY_SIM"], "--control", str(tmp_path / "second"),
                           "--nodes", "1"], capture_output=True, text=True, timeout=20)
    assert done.returncode == EXIT["CannotStart"], done
    assert f"ServicePid {sim.pid} is a live process" in done.stderr, done


def test_relay_service_dies_mid_exchange(sim: LaunchedSimulator, session: Session) -> None:
    # The library's reply poll notices within about a second that the relay
    # service it signalled is gone: the exchange ends with no reply and the
    # lock given back, and the CLI says why the reply never came.
    sim.ctl("silent", "--node", "0", "on")
    sender = session.start("send", "send", "--node", "0", *REQUEST)
    assert eventually(LOCK.exists, 10), "the exchange never took the lock"
    dead = sim.pid
    sim.kill_hard()
    run = sender.finish(20)
    assert run.status == EXIT["LibraryError"], run
    assert "RC_TIMEOUT" in run.err, run
    assert f"the relay service is not running: ServicePid {dead} is not a live process" in run.err
    assert not LOCK.exists(), "the lock was left behind"
    run = splinkctl("nodes")
    assert run.status == EXIT["ServiceUnavailable"], run
    assert f"relay service not running (ServicePid {dead})" in run.out, run
    assert f"the relay service is not running: ServicePid {dead} is not a live process" in run.err


# A killed relay service leaves the words ready: the library signals only a
# live process with the segment attached, so the exchange would fail at once
# with RC_SYSTEM_ERROR. send refuses it before it opens anything, whatever
# --wait-limit says, and tells the problem once; --wait-anyway makes the
# calls and gets that code. (id, global options, exit status, texts on stderr)
KILLED_RELAY_CASES = [
    ("plain", [], EXIT["ServiceUnavailable"], ["not started: SystemDataIO cannot succeed: "]),
    ("wait_limit_60", ["--wait-limit", "60"], EXIT["ServiceUnavailable"],
     ["not started: SystemDataIO cannot succeed: "]),
    ("wait_anyway", ["--wait-anyway"], EXIT["LibraryError"], []),
]


@pytest.mark.parametrize("options,status,errs", [c[1:] for c in KILLED_RELAY_CASES],
                         ids=[c[0] for c in KILLED_RELAY_CASES])
def test_send_to_a_killed_relay_service(sim: LaunchedSimulator, options, status, errs) -> None:
    dead = sim.pid
    sim.kill_hard()
    run = splinkctl(*options, "send", "--node", "0", *REQUEST)
    assert run.status == status, run
    for text in errs:
        assert text in run.err, run
    assert run.err.count(f"ServicePid {dead} is not a live process") == 1, run
    assert "will wait" not in run.err and "would wait" not in run.err, run
    assert ("RC_SYSTEM_ERROR  no reply" in run.err) == (status == EXIT["LibraryError"]), run
    # status and metrics name what the pre-check refuses.
    report = splinkctl("status")
    assert report.status == EXIT["ServiceUnavailable"], report
    assert f"ServicePid {dead} is not a live process" in report.out, report
    samples = metric_samples(splinkctl("metrics").out)
    assert samples[metric_key("splink_up")] == 0, samples


# SpCount is compared with no node by the library: a forged count changes
# nothing about a call on a node at State 1. (id, SpCount, node)
FORGED_COUNT_CASES = [("minus_one", "-1", "0"), ("one_node_1", "1", "1")]


@pytest.mark.parametrize("count,node", [c[1:] for c in FORGED_COUNT_CASES],
                         ids=[c[0] for c in FORGED_COUNT_CASES])
def test_a_forged_sp_count_refuses_nothing(sim: LaunchedSimulator, count, node) -> None:
    sim.ctl("spcount", "--value", count)
    plain = splinkctl("send", "--node", node, *REQUEST)
    anyway = splinkctl("--wait-anyway", "send", "--node", node, *REQUEST)
    assert plain.status == 0, plain
    assert (plain.status, plain.out) == (anyway.status, anyway.out), (plain, anyway)
    assert "not started" not in plain.err, plain
    report = splinkctl("status")
    assert report.status == 0 and "no problems found" in report.out, report
    samples = metric_samples(splinkctl("metrics").out)
    assert samples[metric_key("splink_up")] == 1, samples


def test_raised_buffer_size_cannot_overflow_the_reply_buffer(session: Session,
                                                             tmp_path: Path) -> None:
    # A canned reply of the largest length the exchange area holds (4262
    # bytes) to a 1-KB handle while a local process raises every BufferSize
    # to 32 KB: the library copies all of it, and the CLI's buffer holds it.
    assert HEADER["SPLINK_MAX_REPLY_LENGTH"] == 6 + 1 + 0x109F
    reply = "01 01 9f 10 00 00 10" + " 77" * (HEADER["SPLINK_MAX_REPLY_LENGTH"] - 7)
    responses = tmp_path / "largest-reply.json"
    responses.write_text('{"replies": [{"command": "10", "reply": "%s"}]}' % reply)
    session.simulator("--nodes", "1", "--responses", str(responses))
    raiser = session.ops("raiser", "raise-buffer-size", "3000")
    assert raiser.shows("raising", seconds=5), raiser.err()
    run = splinkctl("--json", "send", "--node", "0", "--buffer-kb", "1", "01 01 00 00 00 00 10")
    assert raiser.finish(10).status == 0
    assert run.status == 0, run
    assert any(d.get("rc_name") == "RC_SUCCESS" for d in run.documents()), run
    assert "AddressSanitizer" not in run.err, run
