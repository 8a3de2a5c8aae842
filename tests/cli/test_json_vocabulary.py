"""One JSON vocabulary across the subcommands: every time is RFC 3339 in UTC,
`nodes` and `status` print the same object and exit status for the same
finding, and the schemas validate as installed, with the jsonschema CLI an
operator runs on the box."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import Any, Dict, List

import pytest
from conftest import (EXIT, HEADER, INSTALLED_SCHEMA_BASE, SCHEMA_DIR, SUBCOMMANDS, Session,
                      check_vocabulary, handle_waiting, json_documents, json_times, splinkctl,
                      status_json)
from sim_launcher import LaunchedSimulator, eventually

REQUEST = ["01", "02", "00", "00", "00", "00", "10", "01"]
GOOD_EVENT = "03 01 00 00 00 00 42"
# A slot-full event whose header claims 6 + 1 + 258 = 265 bytes.
MALFORMED_EVENT = "03 01 02 01 00 00" + " 5a" * (HEADER["SPLINK_RING_SLOT_SIZE"] - 6)
INSTALLED_DIR = "/usr/share/splink/schema"


def every_document(out: str, err: str) -> List[Dict[str, Any]]:
    """The results and the JSON lines of standard error."""
    json_err = "\n".join(line for line in err.splitlines() if line.startswith("{"))
    return json_documents(out, "stdout") + json_documents(json_err, "stderr")


def watched_events(sim: LaunchedSimulator, session: Session) -> List[Dict[str, Any]]:
    """events --json through a malformed event and a good one, to its end."""
    watch = session.start("events", "-v", "--json", "events", "--node", "0", "--count", "1",
                          "--timeout", "20")
    assert eventually(lambda: handle_waiting(status_json(), watch.pid), 10), watch.err()
    sim.ctl("event", "--node", "0", MALFORMED_EVENT)
    assert watch.shows('"kind":"malformed"'), watch.out()
    sim.ctl("event", "--node", "0", GOOD_EVENT)
    run = watch.finish()
    assert run.status == 0, run
    return every_document(run.out, run.err)


def run_documents(*args: str) -> List[Dict[str, Any]]:
    run = splinkctl(*args)
    assert run.status == 0, run
    return every_document(run.out, run.err)


def outputs_of_every_subcommand(sim: LaunchedSimulator,
                                session: Session) -> Dict[str, List[Dict[str, Any]]]:
    """Each subcommand's JSON lines, with -v (and -vv for send) notes and dumps."""
    return {
        "nodes": run_documents("-v", "--json", "nodes"),
        "status": run_documents("-v", "--json", "status"),
        "send": run_documents("-vv", "--json", "send", "--node", "0", *REQUEST),
        "recover": run_documents("-v", "--json", "recover", "--dry-run"),
        "heartbeat": run_documents("-v", "--json", "heartbeat", "--node", "0", "--duration", "1"),
        "events": watched_events(sim, session),
    }


def test_every_json_time_is_rfc3339_utc(sim: LaunchedSimulator, session: Session) -> None:
    outputs = outputs_of_every_subcommand(sim, session)
    assert sorted(outputs) == sorted(SUBCOMMANDS)
    for subcommand, documents in outputs.items():
        for document in documents:
            check_vocabulary(document)
    # The subcommands that print times printed some: the check saw them.
    kinds_with_times = {(name, d["kind"]) for name, documents in outputs.items()
                        for d in documents if json_times(d)}
    for expected in [("send", "note"), ("send", "dump"), ("heartbeat", "alive"),
                     ("heartbeat", "note"), ("events", "event"), ("events", "malformed"),
                     ("events", "note")]:
        assert expected in kinds_with_times, f"no time seen in {expected}: {kinds_with_times}"


def test_vocabulary_check_refuses_the_old_forms() -> None:
    # The check itself: what splinkctl used to print fails it.
    old = [{"kind": "event", "time": "2027-01-04T07:34:48.666+0000"},
           {"kind": "event", "time": "2027-01-04T07:34:48.666+00:00"},
           {"kind": "event", "time": "2027-01-04T07:34:48Z"},
           {"kind": "event", "time": "2027-13-04T07:34:48.666Z"},
           {"kind": "end", "reason": "service-lost"},
           {"kind": "end", "service_lost": {"verdict": "relay-stopped"}}]
    for document in old:
        with pytest.raises((AssertionError, ValueError)):
            check_vocabulary(document)
    assert check_vocabulary({"kind": "event", "time": "2027-01-04T07:34:48.666Z"}) == 1


# --- nodes and status agree ------------------------------------------------------


def no_relay(session: Session) -> None:
    pass


def reset_in_progress(session: Session) -> None:
    session.simulator("--nodes", "2").ctl("reset", "--seconds", "60")


def relay_killed(session: Session) -> None:
    session.simulator("--nodes", "2").kill_hard()


def healthy(session: Session) -> None:
    session.simulator("--nodes", "2")


# (id, the state set up, the exit status both give, a problem both list)
AGREEMENT_CASES = [
    ("healthy", healthy, 0, None),
    ("no_segment", no_relay, EXIT["ServiceUnavailable"], "no_segment"),
    ("relay_killed", relay_killed, EXIT["ServiceUnavailable"], "service_not_running"),
    # The relay service is there and clears it; calls wait meanwhile.
    ("reset_in_progress", reset_in_progress, EXIT["ProblemsFound"], "reset_in_progress"),
]


@pytest.mark.parametrize("setup,status,problem", [c[1:] for c in AGREEMENT_CASES],
                         ids=[c[0] for c in AGREEMENT_CASES])
def test_nodes_and_status_give_the_same_exit_status(session: Session, setup, status: int,
                                                    problem: str) -> None:
    setup(session)
    nodes = splinkctl("--json", "nodes")
    report = splinkctl("--json", "status")
    assert (nodes.status, report.status) == (status, status), f"{nodes}\n{report}"
    # Both print one object on standard output, with the problems in one shape.
    (nodes_object,), (status_object,) = nodes.documents(), report.documents()
    assert nodes_object["segment"] == status_object["segment"], f"{nodes}\n{report}"
    listed = [[p["problem"] for p in o["problems"]] for o in (nodes_object, status_object)]
    if problem is None:
        assert listed == [[], []], listed
    else:
        assert all(problem in ids for ids in listed), listed


# --- the schemas as installed ------------------------------------------------


def test_each_schema_is_named_by_its_installed_path() -> None:
    paths = sorted(SCHEMA_DIR.glob("*.schema.json"))
    assert len(paths) == len(SUBCOMMANDS) + 1  # and the shared vocabulary
    for path in paths:
        assert json.loads(path.read_text())["$id"] == INSTALLED_SCHEMA_BASE + path.name, path


# Inside a mount namespace of its own: the source tree's schemas laid over
# /usr/share as splink-tools installs them (an overlay, or a bare tmpfs where
# the kernel refuses one), then the command.
AS_INSTALLED = r"""
set -eu
stage=$1 schemas=$2
shift 2
mount --make-rprivate /
mount -t tmpfs splink-schemas "$stage"
mkdir -p "$stage/upper/splink/schema" "$stage/work"
cp "$schemas"/*.schema.json "$stage/upper/splink/schema/"
mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$stage/upper,workdir=$stage/work" \
  /usr/share 2>/dev/null || mount --bind "$stage/upper" /usr/share
cd /
exec "$@"
"""


def jsonschema_as_installed(tmp_path: Path, schema: str,
                            instances: List[Path]) -> subprocess.CompletedProcess:
    """python3 -m jsonschema -i ... /usr/share/splink/schema/SCHEMA, the
    command of the operator's guide, with Debian's python3-jsonschema."""
    stage = tmp_path / "stage"
    stage.mkdir(exist_ok=True)
    words = ["/usr/bin/python3", "-m", "jsonschema"]
    for instance in instances:
        words += ["-i", str(instance)]
    words.append(f"{INSTALLED_DIR}/{schema}")
    return subprocess.run(["unshare", "--mount", "sh", "-c", AS_INSTALLED, "sh", str(stage),
                           str(SCHEMA_DIR), *words], capture_output=True, text=True, timeout=60)


def test_installed_schemas_validate_with_the_jsonschema_cli(sim: LaunchedSimulator,
                                                             session: Session,
                                                             tmp_path: Path) -> None:
    outputs = outputs_of_every_subcommand(sim, session)
    for subcommand, documents in outputs.items():
        instances = []
        for index, document in enumerate(documents):
            instances.append(tmp_path / f"{subcommand}-{index}.json")
            instances[-1].write_text(json.dumps(document))
        done = jsonschema_as_installed(tmp_path, f"splinkctl-{subcommand}.schema.json",
                                       instances)
        assert done.returncode == 0, (subcommand, done.stdout, done.stderr)
    # A time in the old form fails: the $ref into the shared vocabulary was
    # followed to its installed neighbour.
    event = next(d for d in outputs["events"] if d["kind"] == "event")
    wrong = tmp_path / "old-time.json"
    wrong.write_text(json.dumps({**event, "time": event["time"][:-1] + "+0000"}))
    done = jsonschema_as_installed(tmp_path, "splinkctl-events.schema.json", [wrong])
    assert done.returncode == 1 and "is not valid" in done.stdout + done.stderr, done
