"""What the splinkctl end-to-end cases share: running the CLI (to its end or
in the background), the simulator through the tests' one launcher, status
as JSON, and the check of every --json output against the subcommand's
schema (docs/schema/splinkctl-<subcommand>.schema.json; a missing one fails).

Each case runs in a private namespace of its own (CTest runs one pytest
case per tests/integration/in_private_namespace.sh). The environment names
the programs: SPLINKCTL, SPRELAY_SIM, SPLINK_TEST_SIM, SPLINK_OPS_CLIENT.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))

from sim_launcher import LaunchedSimulator, eventually, in_private_namespace  # noqa: E402

SCHEMA_DIR = SOURCE_DIR / "docs" / "schema"
# Where splink-tools installs the schemas: each schema's $id names its
# installed file, so that a relative $ref resolves to its installed
# neighbour (python3 -m jsonschema -i out.json /usr/share/splink/schema/...).
INSTALLED_SCHEMA_BASE = "file:///usr/share/splink/schema/"
SUBCOMMANDS = ("nodes", "send", "events", "heartbeat", "status", "recover")
SEGMENT_KEY = "0x000044b4"



def _exit_statuses() -> Dict[str, int]:
    """The tools' one exit-status table (tools/common/exit_codes.h), by name:
    EXIT["Usage"], EXIT["WaitLimit"], ..."""
    header = (SOURCE_DIR / "tools" / "common" / "exit_codes.h").read_text()
    return {name: int(value) for name, value in re.findall(r"\bkExit(\w+) = (\d+)", header)}


EXIT = _exit_statuses()


def _header_constants() -> Dict[str, int]:
    """The public header's numeric #defines: HEADER["SPLINK_RING_SLOT_SIZE"], ..."""
    header = (SOURCE_DIR / "include" / "splink.h").read_text()
    return {name: int(value) for name, value in re.findall(r"#define (SPLINK_\w+) (\d+)\b", header)}


HEADER = _header_constants()


def _lock_path() -> Path:
    """The lock file's path as the public header states it (SPLINK_LOCK_PATH)."""
    header = (SOURCE_DIR / "include" / "splink.h").read_text()
    found = re.search(r'#define SPLINK_LOCK_PATH "([^"]+)"', header)
    assert found, "include/splink.h states no SPLINK_LOCK_PATH"
    return Path(found.group(1))


LOCK = _lock_path()

# Documents validated per schema, and subcommands whose schema is missing.
VALIDATED: Counter = Counter()
MISSING_SCHEMAS: set = set()
# Times checked as RFC 3339, per subcommand.
TIMES_CHECKED: Counter = Counter()


def program(name: str) -> str:
    return os.environ.get(name, "")


def segment_exists() -> bool:
    listing = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    return SEGMENT_KEY in listing.lower()


# --- JSON output and its schemas ---------------------------------------------


def subcommand_of(args: List[str]) -> Optional[str]:
    return next((word for word in args if word in SUBCOMMANDS), None)


def schemas_by_id() -> Dict[str, Dict[str, Any]]:
    """Every schema of the source tree, by its $id."""
    schemas = [json.loads(path.read_text()) for path in sorted(SCHEMA_DIR.glob("*.schema.json"))]
    return {schema["$id"]: schema for schema in schemas}


def _validator(subcommand: str) -> Any:
    """The subcommand's schema as a validator whose relative $refs (the
    shared splinkctl-common.schema.json) resolve in the source tree: the
    $ids name the installed files, and every schema here is preloaded under
    its $id. Every subcommand with --json output has a schema: a missing one
    fails."""
    path = SCHEMA_DIR / f"splinkctl-{subcommand}.schema.json"
    if not path.exists():
        MISSING_SCHEMAS.add(subcommand)
        pytest.fail(f"no schema for splinkctl {subcommand}: {path}")
    import jsonschema  # python3-jsonschema

    schema: Dict[str, Any] = json.loads(path.read_text())
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    resolver = jsonschema.RefResolver(base_uri=schema["$id"], referrer=schema,
                                      store=schemas_by_id())
    return cls(schema, resolver=resolver)


# --- one vocabulary: times and enum values ----------------------------------

# The one time form: RFC 3339 in UTC with milliseconds.
TIME_FORM = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
# Keys whose value is a word of the vocabulary (a kind, a reason, a verdict,
# a problem or error id, a recover action or outcome): snake_case, like
# every key.
ENUM_KEYS = ("kind", "reason", "verdict", "problem", "error", "action", "outcome")
ENUM_FORM = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")


def is_time_key(key: str) -> bool:
    return key in ("time", "since", "when") or key.endswith(("_time", "_at"))


def _walk(value: Any, path: str) -> Iterator[tuple]:
    """(path, key, value) of every key of every object nested in `value`."""
    if isinstance(value, dict):
        for key, element in value.items():
            yield f"{path}.{key}", key, element
            yield from _walk(element, f"{path}.{key}")
    elif isinstance(value, list):
        for index, element in enumerate(value):
            yield from _walk(element, f"{path}[{index}]")


def json_times(document: Dict[str, Any]) -> List[str]:
    """The values of every key named like a time, nested ones too."""
    return [value for _, key, value in _walk(document, "") if is_time_key(key)]


def check_vocabulary(document: Dict[str, Any]) -> int:
    """Every time in `document` is RFC 3339 in UTC with milliseconds (and a
    real date: datetime parses it), and every enum value is snake_case.
    Returns how many times it checked."""
    from datetime import datetime, timezone

    times = 0
    for path, key, value in _walk(document, ""):
        if is_time_key(key):
            assert isinstance(value, str) and TIME_FORM.match(value), \
                f"{path}: not RFC 3339 UTC with milliseconds: {value!r} in {document}"
            parsed = datetime.fromisoformat(value.replace("Z", "+00:00"))
            assert parsed.utcoffset() == timezone.utc.utcoffset(None), f"{path}: {value!r}"
            times += 1
        elif key in ENUM_KEYS and isinstance(value, str):
            assert ENUM_FORM.match(value), f"{path}: not a snake_case word: {value!r} in {document}"
    return times


def json_documents(text: str, where: str) -> List[Dict[str, Any]]:
    """Every line of `text` as one JSON object; fails the test otherwise."""
    documents = []
    for line in text.splitlines():
        if not line.strip():
            continue
        try:
            document = json.loads(line)
        except ValueError:
            pytest.fail(f"{where}: not one JSON document per line: {line!r}")
        assert isinstance(document, dict), f"{where}: not a JSON object: {line!r}"
        documents.append(document)
    return documents


def check_json_output(args: List[str], out: str, err: str) -> None:
    """A --json run's standard output and its JSON error lines: one object
    per line, each valid against its subcommand's schema when there is one."""
    documents = json_documents(out, "stdout")
    json_lines = "\n".join(line for line in err.splitlines() if line.startswith("{"))
    documents += json_documents(json_lines, "stderr")
    subcommand = subcommand_of(args)
    if subcommand is None:
        return  # a usage error before any subcommand: no subcommand's vocabulary
    validator = _validator(subcommand)
    for document in documents:
        validator.validate(document)
        VALIDATED[subcommand] += 1
        TIMES_CHECKED[subcommand] += check_vocabulary(document)


def pytest_terminal_summary(terminalreporter: Any) -> None:
    counts = ", ".join(f"{name} {VALIDATED[name]}" for name in SUBCOMMANDS if VALIDATED[name])
    terminalreporter.write_line(f"schema-validated documents: {counts or 'none'}")
    times = ", ".join(f"{name} {TIMES_CHECKED[name]}" for name in SUBCOMMANDS
                      if TIMES_CHECKED[name])
    terminalreporter.write_line(f"times checked as RFC 3339: {times or 'none'}")
    if MISSING_SCHEMAS:
        missing = ", ".join(sorted(MISSING_SCHEMAS))
        terminalreporter.write_line(f"no schema file (not validated): {missing}")


# --- running splinkctl --------------------------------------------------------


@dataclass
class Run:
    status: int
    out: str
    err: str
    seconds: float = 0.0
    ended: float = 0.0

    def __str__(self) -> str:
        return f"exit {self.status}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"

    def documents(self) -> List[Dict[str, Any]]:
        return json_documents(self.out, "stdout")


def _status_of(returncode: int) -> int:
    return returncode if returncode >= 0 else 128 - returncode


def _words(args: List[str], default_signals: bool, binary: Optional[str]) -> List[str]:
    words = [binary or program("SPLINKCTL"), *args]
    return ["/usr/bin/env", "--default-signal", *words] if default_signals else words


def _environment(extra: Optional[Dict[str, str]]) -> Dict[str, str]:
    environment = dict(os.environ)
    environment.update(extra or {})
    return environment


def _text(data: bytes) -> str:
    return data.decode("utf-8", errors="backslashreplace")


def splinkctl(*args: str, env: Optional[Dict[str, str]] = None, default_signals: bool = False,
              stdout: Any = subprocess.PIPE, timeout: float = 30,
              binary: Optional[str] = None) -> Run:
    """Runs splinkctl to its end (killed, failing the test, after `timeout`)."""
    started = time.monotonic()
    try:
        done = subprocess.run(_words(list(args), default_signals, binary), env=_environment(env),
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"splinkctl {' '.join(args)} still ran after {timeout} s")
    ended = time.monotonic()
    run = Run(_status_of(done.returncode), _text(done.stdout or b""), _text(done.stderr),
              ended - started, ended)
    if "--json" in args:
        # Output sent elsewhere (/dev/full) leaves the JSON error lines.
        check_json_output(list(args), run.out if stdout is subprocess.PIPE else "", run.err)
    return run


class Background:
    """splinkctl (or another program) in the background, its output in files."""

    def __init__(self, directory: Path, name: str, args: List[str],
                 env: Optional[Dict[str, str]] = None, default_signals: bool = False,
                 stdin: Any = subprocess.DEVNULL, binary: Optional[str] = None) -> None:
        self.args = args
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        self.started = time.monotonic()
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(_words(args, default_signals, binary),
                                            env=_environment(env), stdin=stdin, stdout=out,
                                            stderr=err)
        self.pid = self.process.pid

    def out(self) -> str:
        return _text(self.out_path.read_bytes())

    def err(self) -> str:
        return _text(self.err_path.read_bytes())

    def shows(self, text: str, times: int = 1, seconds: float = 15) -> bool:
        return eventually(lambda: self.out().count(text) >= times, seconds)

    def signal(self, number: int) -> None:
        if self.process.poll() is None:
            os.kill(self.pid, number)

    def running(self) -> bool:
        return self.process.poll() is None

    def finish(self, timeout: float = 30) -> Run:
        """Waits for its end (killing it, failing the test, after `timeout`)."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            pytest.fail(f"{' '.join(self.args)} still ran after {timeout} s: killed")
        ended = time.monotonic()
        run = Run(_status_of(self.process.returncode), self.out(), self.err(), ended - self.started,
                  ended)
        if "--json" in self.args:
            check_json_output(self.args, run.out, run.err)
        return run

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@dataclass
class Session:
    """One case's programs: what it started is ended with it."""

    directory: Path
    background: List[Background] = field(default_factory=list)
    simulators: List[LaunchedSimulator] = field(default_factory=list)

    def start(self, name: str, *args: str, **options: Any) -> Background:
        process = Background(self.directory, name, list(args), **options)
        self.background.append(process)
        return process

    def ops(self, name: str, *args: str) -> Background:
        return self.start(name, *args, binary=program("SPLINK_OPS_CLIENT"))

    def simulator(self, *args: str) -> LaunchedSimulator:
        launched = LaunchedSimulator(self.directory / f"sim{len(self.simulators)}.log",
                                     list(args) or ["--nodes", "2"], program("SPRELAY_SIM"))
        self.simulators.append(launched)
        return launched

    def close(self) -> None:
        for process in self.background:
            process.kill()
        for launched in self.simulators:
            launched.close()
        # For a run of several cases in one namespace (by hand): the next
        # case starts without this one's lock file.
        LOCK.unlink(missing_ok=True)


@pytest.fixture
def session(tmp_path: Path) -> Iterator[Session]:
    if not in_private_namespace():
        pytest.fail("these cases run the simulator and the CLI on the real key 0x44B4 and "
                    "lock file: run them inside tests/integration/in_private_namespace.sh "
                    "(ctest does)")
    opened = Session(tmp_path)
    yield opened
    opened.close()


@pytest.fixture
def sim(session: Session) -> LaunchedSimulator:
    """Two nodes, answering with an echo."""
    return session.simulator("--nodes", "2")


# --- status as the operator sees it ----------------------------------------------


def status_json() -> Dict[str, Any]:
    """`status --json` (exit 5 or 12 list problems: only the output counts)."""
    run = splinkctl("status", "--json")
    documents = run.documents()
    assert documents, str(run)
    return documents[0]


def wait_for_status(condition: Callable[[Dict[str, Any]], bool],
                    seconds: float = 10) -> Dict[str, Any]:
    last: Dict[str, Any] = {}

    def holds() -> bool:
        nonlocal last
        last = status_json()
        return condition(last)

    assert eventually(holds, seconds), f"status never showed it; last: {last}"
    return last


def handle_waiting(status: Dict[str, Any], pid: Optional[int] = None) -> bool:
    return any(h["event_waiting"] and (pid is None or h["pid"] == pid) for h in status["handles"])


def expect_run(run: Any, status: int, outs: List[str], errs: List[str]) -> None:
    """A finished run's exit status and the texts its two streams must hold."""
    assert run.status == status, run
    for text in outs:
        assert text in run.out, run
    for text in errs:
        assert text in run.err, run


# --- metrics for Prometheus --------------------------------------------------

# The build names the promtool it was configured with (scripts/fetch-promtool.sh).
PROMTOOL = os.environ.get("SPLINK_PROMTOOL") or shutil.which("promtool") or "promtool"

MetricKey = tuple  # (name, ((label, value), ...)) with the labels sorted


def check_metrics(text: str, where: str = "metrics") -> None:
    """`promtool check metrics` accepts `text` (lint problems included)."""
    done = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                          capture_output=True, timeout=30)
    assert done.returncode == 0, (f"{where}: promtool check metrics failed:\n"
                                  f"{_text(done.stdout + done.stderr)}\n--- text\n{text}")


def metric_samples(text: str) -> Dict[MetricKey, float]:
    """Every sample of an exposition (as splinkctl writes it), by name and
    labels: {("splink_handles", (("state", "free"),)): 255.0, ...}."""
    samples: Dict[MetricKey, float] = {}
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        matched = sample.match(line)
        assert matched, f"not a sample line: {line!r}"
        name, labels, value = matched.groups()
        pairs = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels or "")))
        samples[(name, pairs)] = float(value)
    return samples


def metric_key(name: str, **labels: str) -> MetricKey:
    return (name, tuple(sorted(labels.items())))


def read_metrics_file(path: Path) -> Dict[MetricKey, float]:
    """The file's samples, after promtool accepted it; {} while it is missing."""
    if not path.exists():
        return {}
    text = path.read_text()
    check_metrics(text, str(path))
    return metric_samples(text)


@contextlib.contextmanager
def public_copies(*programs: str, mode: int = 0o755) -> Iterator[Path]:
    """A directory of /tmp, of `mode`, holding copies of `programs` and of
    the libsplink.so.1 the first one loads, so that another uid can run them
    (with LD_LIBRARY_PATH set to it) wherever the build tree is."""
    public = Path(tempfile.mkdtemp(prefix="splink-public.", dir="/tmp"))
    try:
        public.chmod(mode)
        ldd = subprocess.run(["ldd", programs[0]], capture_output=True, text=True).stdout
        library = next(line.split()[2] for line in ldd.splitlines()
                       if line.split()[0] == "libsplink.so.1")
        for path in (*programs, library):
            shutil.copy(path, public)
        yield public
    finally:
        shutil.rmtree(public)


def sanitizer_build() -> bool:
    """Whether splinkctl was built with AddressSanitizer or ThreadSanitizer."""
    ldd = subprocess.run(["ldd", os.environ["SPLINKCTL"]], capture_output=True, text=True).stdout
    return "libasan" in ldd or "libtsan" in ldd

