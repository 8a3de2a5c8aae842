#!/usr/bin/python3
"""The field day: the system services run as their units run them, through
a day's worth of trouble, and what an operator relies on is checked.

The services, started through `env --default-signal` as a service manager
starts them, each watched by a supervisor that restarts it after a non-zero
exit (Restart=on-failure, after a short RestartSec):
  - the event log: `splinkctl events --node 0 --syslog` to a test /dev/log
    (a datagram socket on an overlay over /dev, private to this run);
  - the heartbeat: `splinkctl heartbeat --node 0` with a NOTIFY_SOCKET the
    driver reads (READY=1, WATCHDOG=1 with their times); the supervisor
    kills it with SIGABRT when WATCHDOG=1 stays away for WatchdogSec, as the
    service manager's watchdog does;
  - recover: `splinkctl recover` every few seconds, as its timer runs it.
Meanwhile echo clients (`splinkctl send` on node 1, distinct data per
message) compare every reply with its request, and the driver posts events,
restarts the simulator twice, delays the heartbeat's SP answer for longer
than the old 60-s watchdog, SIGKILLs a client whose exchange holds the
lock, holds the lock from a worker thread whose leader has exited, and
leaves a stale lock that another uid has open read-only.

Each assertion prints one PASS/FAIL line with its numbers; the exit status
is 1 when any fails.

Run inside tests/integration/in_private_namespace.sh (CTest test
`field_day`, labels integration and fieldday), as root in that namespace:
  in_private_namespace.sh /usr/bin/python3 field_day.py --splinkctl PATH
      --sim PATH --lock-holder PATH --timeouts PATH [--units-dir DIR]
The timeouts come from the generated units in --units-dir when they are
there, else from the --timeouts program (tools/common/service_timeouts.h).

The CI run is one round of about 2.5 minutes. A longer field day:
  SPLINK_FIELD_DAY_SECONDS=3600 ctest -R '^field_day$' --timeout 4000
repeats the rounds until that many seconds have passed;
SPLINK_FIELD_DAY_SILENCE_SECONDS (default 62) sets how long the SP's
answer to a beat is held back, and SPLINK_FIELD_DAY_KEEP=DIR copies the
services' outputs, recover's runs and the simulator's logs to DIR.
"""

import argparse
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from sim_launcher import LaunchedSimulator  # noqa: E402  (SPLINK_TEST_SIM names the launcher)

SOURCE_DIR = Path(__file__).resolve().parents[3]
# The lock file's path as the public header states it.
LOCK_PATH = re.search(r'#define SPLINK_LOCK_PATH "([^"]+)"',
                      (SOURCE_DIR / "include" / "splink.h").read_text()).group(1)
SEGMENT_KEY = 0x44B4
EVENT_NODE = 0
HEARTBEAT_NODE = 0
ECHO_NODE = 1
SILENT_NODE = 2  # the killed client's node: nobody else talks to it
RESTART_SEC = 2  # the supervisor's RestartSec (the units say 10)
TIMER_PERIOD = 3  # recover's timer period (the unit's timer: a minute)
# Recover's own run on top of the timer period: its re-check of the lock a
# second later, the walk of /proc and the exec.
RECOVER_RUN_SLACK = 3
# The longest the CI run waits for a stop; a longer day (SPLINK_FIELD_DAY_SECONDS)
# waits the whole TimeoutStopSec.
STOP_WAIT_CAP = 10
START = time.monotonic()


def now():
    return time.monotonic() - START


def note(text):
    print("%7.1f  %s" % (now(), text), flush=True)


class Record:
    """A thread-safe list of timestamped facts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, item):
        with self.lock:
            self.items.append(item)

    def snapshot(self):
        with self.lock:
            return list(self.items)


# ---------------------------------------------------------------------------
# Sockets the services write to.


class DatagramListener:
    """Binds a Unix datagram socket and records (time, text) per datagram."""

    def __init__(self, path):
        self.path = path
        self.messages = Record()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if os.path.lexists(path):
            os.unlink(path)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.messages.add((now(), data.decode(errors="replace")))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def mount_test_dev_log(work):
    """A /dev/log of the run's own: an overlay over /dev in this private
    mount namespace, so the host's /dev stays as it is."""
    upper, scratch = os.path.join(work, "dev-upper"), os.path.join(work, "dev-work")
    os.mkdir(upper)
    os.mkdir(scratch)
    subprocess.run(["mount", "-t", "overlay", "splink-dev", "-o",
                    "lowerdir=/dev,upperdir=%s,workdir=%s" % (upper, scratch), "/dev"],
                   check=True)
    return DatagramListener("/dev/log")


# ---------------------------------------------------------------------------
# Processes.


def no_core_dumps():
    # A watchdog kill is SIGABRT: keep its core out of the host's handler.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# Every process the driver started, by pid: names a leftover's creator.
SPAWNED = {}


def remember(proc, argv):
    SPAWNED[proc.pid] = " ".join(os.path.basename(a) for a in argv[:2])
    return proc


def spawn(argv, out_path, env=None):
    out = open(out_path, "ab")
    proc = subprocess.Popen(["env", "--default-signal"] + argv, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, env=env,
                            preexec_fn=no_core_dumps)
    out.close()
    return remember(proc, argv)


def run(argv, timeout=60, input_text=None):
    """Runs a short command; returns (exit status, output)."""
    proc = remember(subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True), argv)
    try:
        out, _ = proc.communicate(input_text, timeout=timeout)
        return proc.returncode, out
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        return None, "timed out after %s s: %s" % (timeout, out)


class Instance:
    """One run of a service: its process, notifications and end."""

    def __init__(self, number, proc, notify):
        self.number = number
        self.proc = proc
        self.notify = notify
        self.started = now()
        self.ended = None
        self.status = None
        self.stop_requested = None
        self.watchdog_killed = False


class Service:
    """A supervised service: Restart=on-failure after RESTART_SEC, and for a
    Type=notify service the watchdog of WatchdogSec."""

    def __init__(self, name, argv, work, watchdog_sec=None):
        self.name, self.argv, self.work = name, argv, work
        self.watchdog_sec = watchdog_sec
        self.instances = []
        self.stopping = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._supervise, daemon=True)

    def start(self):
        self._start_instance()
        self.thread.start()

    def current(self):
        with self.lock:
            return self.instances[-1]

    def restarts(self):
        with self.lock:
            return len(self.instances) - 1

    def _start_instance(self):
        number = len(self.instances)
        env = dict(os.environ)
        notify = None
        if self.watchdog_sec is not None:
            path = os.path.join(self.work, "notify-%s-%d.sock" % (self.name, number))
            notify = DatagramListener(path)
            env["NOTIFY_SOCKET"] = path
            # As systemd tells a service with WatchdogSec (no WATCHDOG_PID:
            # the spawned program is the service's main process).
            env["WATCHDOG_USEC"] = str(int(self.watchdog_sec * 1000000))
        out = os.path.join(self.work, "%s-%d.out" % (self.name, number))
        proc = spawn(self.argv, out, env)
        with self.lock:
            self.instances.append(Instance(number, proc, notify))
        note("%s: started instance %d, pid %d" % (self.name, number, proc.pid))

    def _supervise(self):
        while True:
            instance = self.current()
            self._wait_for_end(instance)
            if self.stopping:
                return
            if instance.status == 0:
                note("%s: exited 0, not restarted" % self.name)
                return
            time.sleep(RESTART_SEC)
            if self.stopping:
                return
            self._start_instance()

    def _wait_for_end(self, instance):
        while True:
            try:
                instance.status = instance.proc.wait(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                self._check_watchdog(instance)
        instance.ended = now()
        if instance.notify:
            instance.notify.close()
        note("%s: instance %d (pid %d) exited %s" %
             (self.name, instance.number, instance.proc.pid, describe_status(instance.status)))

    def _check_watchdog(self, instance):
        if self.watchdog_sec is None or instance.stop_requested or instance.watchdog_killed:
            return
        pings = watchdog_times(instance)
        if pings and now() - pings[-1] > self.watchdog_sec:
            note("%s: no WATCHDOG=1 for %d s: SIGABRT, as the watchdog does" %
                 (self.name, self.watchdog_sec))
            instance.watchdog_killed = True
            instance.proc.send_signal(signal.SIGABRT)

    def stop(self, limit):
        """SIGTERM, then up to `limit` s for the end; returns the seconds it
        took, or None (then SIGKILL, as after TimeoutStopSec)."""
        self.stopping = True
        instance = self.current()
        if instance.ended is not None:
            return 0.0
        instance.stop_requested = now()
        instance.proc.send_signal(signal.SIGTERM)
        self.thread.join(limit)
        if instance.ended is None:
            instance.proc.kill()
            self.thread.join()
            return None
        return instance.ended - instance.stop_requested


def describe_status(status):
    if status is not None and status < 0:
        return "by signal %s" % signal.Signals(-status).name
    return str(status)


def watchdog_times(instance):
    """When the watchdog was armed (READY=1) and each WATCHDOG=1 after."""
    times, armed = [], False
    for at, text in instance.notify.messages.snapshot():
        fields = text.split("\n")
        armed = armed or "READY=1" in fields
        if armed and ("READY=1" in fields or "WATCHDOG=1" in fields):
            times.append(at)
    return times


# ---------------------------------------------------------------------------
# The simulator.


class Simulator:
    """The simulator, started by the tests' one launcher (splink-test-sim)."""

    def __init__(self, sim, work):
        self.sim, self.work = sim, work
        self.launched = None
        self.starts = []
        self.final_stats = []

    def start(self):
        log = Path(self.work) / ("sim-%d.out" % len(self.starts))
        self.launched = LaunchedSimulator(log, ["--nodes", "3"], self.sim)
        SPAWNED[self.launched.pid] = "sprelay-sim"
        self.starts.append(now())
        note("simulator: started, pid %d" % self.launched.pid)

    def ctl(self, *words):
        reply = self.launched.command(*[str(w) for w in words])
        if not reply["ok"]:
            note("simulator ctl %s: %s" % (" ".join(map(str, words)), reply["text"].strip()))
        return (0 if reply["ok"] else 1), reply["text"]

    def stats(self):
        status, out = self.ctl("stats")
        return json.loads(out) if status == 0 else None

    def stop(self):
        self.final_stats.append(self.stats())
        status = self.launched.stop()
        self.launched.close()
        note("simulator: stopped, exit %s" % status)


# ---------------------------------------------------------------------------
# Looks at the system, independent of the tools under test.


def lock_inode():
    try:
        return os.lstat(LOCK_PATH).st_ino
    except FileNotFoundError:
        return None


def lock_holders():
    """Pids with a descriptor on the lock file in any of their threads."""
    try:
        target = os.stat(LOCK_PATH)
    except FileNotFoundError:
        return set()
    holders = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            tasks = os.listdir("/proc/%s/task" % pid)
        except OSError:
            continue
        for task in tasks:
            if holds_in(pid, task, target):
                holders.add(int(pid))
                break
    return holders


def holds_in(pid, task, target):
    fd_dir = "/proc/%s/task/%s/fd" % (pid, task)
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return False
    for fd in fds:
        try:
            st = os.stat(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (target.st_dev, target.st_ino):
            return True
    return False


def segment_left():
    """The segment's creator pid and attach count, or None when it is gone."""
    with open("/proc/sysvipc/shm") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields and int(fields[0]) == SEGMENT_KEY:
                creator = int(fields[4])
                return "creator pid %d (%s), %s attached" % (
                    creator, SPAWNED.get(creator, "not the driver's"), fields[6])
    return None


def wait_until(condition, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class LockWatch:
    """Samples the lock file's inode every 50 ms."""

    def __init__(self):
        self.samples = Record()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.samples.add((now(), lock_inode()))
            time.sleep(0.05)

    def between(self, start, end):
        return [(t, ino) for t, ino in self.samples.snapshot() if start <= t <= end]

    def stop(self):
        self.running = False
        self.thread.join()


# ---------------------------------------------------------------------------
# The clients that check every reply, and the recover timer.


class EchoClient:
    """`splinkctl send` batches of distinct messages; the simulator echoes
    each, so a reply that differs from its request is another exchange's."""

    # A send stopped by SIGTERM ends once its library call returns; one that
    # outlives this is reported (its stderr is in echo-ID.err) and killed.
    STOP_PATIENCE = 15

    def __init__(self, ctl, ident, work):
        self.ctl, self.ident = ctl, ident
        self.err_path = os.path.join(work, "echo-%02x.err" % ident)
        self.stuck_at_stop = None
        self.counts = {"ok": 0, "mismatch": 0}
        self.mismatches = []
        self.proc = None
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _batch(self, seq):
        lines = []
        for i in range(4):
            data = [self.ident, (seq >> 8) & 0xFF, seq & 0xFF, i] + \
                [random.randrange(256) for _ in range(4)]
            lines.append("01 02 %02x 00 00 00 10 01 %s" %
                         (len(data), " ".join("%02x" % b for b in data)))
        return "\n".join(lines) + "\n"

    def _run(self):
        seq = 0
        while self.running:
            seq += 1
            argv = [self.ctl, "send", "--node", str(ECHO_NODE), "--batch", "-", "--json"]
            with open(self.err_path, "a") as err:
                self.proc = remember(subprocess.Popen(argv, stdin=subprocess.PIPE,
                                                      stdout=subprocess.PIPE, stderr=err,
                                                      text=True), argv)
                out, _ = self.proc.communicate(self._batch(seq))
            self._check(out)
            time.sleep(0.2)

    def _check(self, out):
        for line in out.splitlines():
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if reply.get("kind") != "reply":
                continue
            if reply.get("rc") != 0:
                name = reply.get("rc_name", "?")
                self.counts[name] = self.counts.get(name, 0) + 1
            elif reply["reply"]["hex"] == reply["request"]:
                self.counts["ok"] += 1
            else:
                self.counts["mismatch"] += 1
                self.mismatches.append((reply["request"], reply["reply"]["hex"]))

    def stop(self):
        self.running = False
        proc = self.proc
        if proc and proc.poll() is None:
            proc.terminate()
        self.thread.join(self.STOP_PATIENCE)
        if self.thread.is_alive():
            self.stuck_at_stop = self.err_path
            note("echo client %02x: still running %d s after SIGTERM (see %s); killed" %
                 (self.ident, self.STOP_PATIENCE, self.err_path))
            self.proc.kill()
            self.thread.join()


class RecoverTimer:
    """`splinkctl recover` every TIMER_PERIOD s, never two at once, each run
    time-boxed to the service's timeout; records (start, end, status, phase)."""

    def __init__(self, ctl, work, timeout, phase_of):
        self.ctl, self.work, self.timeout, self.phase_of = ctl, work, timeout, phase_of
        self.runs = Record()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        number = 0
        while self.running:
            started, phase = now(), self.phase_of()
            status, out = run(["env", "--default-signal", self.ctl, "recover", "--json"],
                              timeout=self.timeout)
            with open(os.path.join(self.work, "recover.out"), "a") as log:
                log.write("--- run %d at %.1f-%.1f (%s): exit %s\n%s" %
                          (number, started, now(), phase, status, out))
            self.runs.add((started, now(), status, phase))
            number += 1
            time.sleep(max(0.0, started + TIMER_PERIOD - now()))

    def stop(self):
        self.running = False
        self.thread.join()


# ---------------------------------------------------------------------------
# Events.

EVENT_LINE = re.compile(r"node %d event type 0x05 command 0a0b data ([0-9a-f]{4})$" % EVENT_NODE)


class EventLog:
    """Posts numbered events on the event node and finds them in the test
    /dev/log."""

    def __init__(self, sim, syslog):
        self.sim, self.syslog = sim, syslog
        self.posted = []  # (number, time, phase)

    def post(self, phase):
        number = len(self.posted) + 1
        status, _ = self.sim.ctl("event", "--node", EVENT_NODE, "05", "02", "02", "00", "00",
                                 "00", "0a", "0b", "%02x" % (number >> 8), "%02x" % (number & 0xFF))
        if status == 0:
            self.posted.append((number, now(), phase))
        return number

    def logged(self):
        found = {}
        for at, text in self.syslog.messages.snapshot():
            match = EVENT_LINE.search(text.rstrip("\n"))
            if match:
                found.setdefault(int(match.group(1), 16), at)
        return found

    def wait_logged(self, numbers, seconds):
        return wait_until(lambda: all(n in self.logged() for n in numbers), seconds)


# ---------------------------------------------------------------------------
# The timeouts the services are held to.


def read_timeouts(program, units_dir):
    """The generated units' values where the build has them, else the ones
    service_timeouts.h derives (printed by the --timeouts program)."""
    values = {}
    for line in subprocess.run([program], capture_output=True, text=True,
                               check=True).stdout.split():
        key, value = line.split("=")
        values[key] = float(value)
    sources = {key: "service_timeouts.h" for key in values}
    for service, unit in (("heartbeat", "splink-heartbeat@.service"),
                          ("eventlog", "splink-eventlog@.service")):
        path = os.path.join(units_dir or "", unit)
        if not units_dir or not os.path.isfile(path):
            continue
        for line in open(path):
            match = re.match(r"(WatchdogSec|TimeoutStopSec|TimeoutStartSec)=(\d+)\s*$", line)
            if match:
                values["%s.%s" % (service, match.group(1))] = float(match.group(2))
                sources["%s.%s" % (service, match.group(1))] = path
    return values, sources


# ---------------------------------------------------------------------------
# The day.


class FieldDay:
    def __init__(self, args, timeouts):
        self.args, self.timeouts = args, timeouts
        self.work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "field-day")
        os.makedirs(self.work, exist_ok=True)
        self.phase = "start"
        self.phases = []  # (time, name)
        self.restarts = []  # what each simulator restart showed
        self.silences = []
        self.stale = []  # (what, created or killed, removed or None, limit)
        self.live = []  # (what, held, end, samples, changed, holder exit)
        self.stops = {}
        self.min_age = timeouts["recover.MinAgeSec"]
        self.stale_limit = self.min_age + TIMER_PERIOD + RECOVER_RUN_SLACK
        self.stop_cap = STOP_WAIT_CAP if args.seconds <= 0 else float("inf")

    def set_phase(self, name):
        self.phase = name
        self.phases.append((now(), name))
        note("=== %s" % name)

    # -- setup and teardown

    def start(self):
        self.syslog = mount_test_dev_log(self.work)
        self.lock_watch = LockWatch()
        self.sim = Simulator(self.args.sim, self.work)
        self.sim.start()
        self.events = EventLog(self.sim, self.syslog)
        ctl = self.args.splinkctl
        self.eventlog = Service("eventlog", [ctl, "events", "--node", str(EVENT_NODE), "--syslog"],
                                self.work)
        self.heartbeat = Service("heartbeat", [ctl, "heartbeat", "--node", str(HEARTBEAT_NODE)],
                                 self.work, watchdog_sec=self.timeouts["heartbeat.WatchdogSec"])
        self.eventlog.start()
        self.heartbeat.start()
        self.recover = RecoverTimer(ctl, self.work, self.timeouts["recover.TimeoutStartSec"],
                                    lambda: self.phase)
        self.echoes = [EchoClient(ctl, ident, self.work) for ident in (0xE1, 0xE2)]

    def finish(self):
        self.set_phase("stop")
        for echo in self.echoes:
            echo.stop()
        self.recover.stop()
        threads = [threading.Thread(target=self._stop_service, args=(service, key))
                   for service, key in ((self.eventlog, "eventlog"),
                                        (self.heartbeat, "heartbeat"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.sim.stop()
        self.lock_watch.stop()
        self.syslog.close()

    def _stop_service(self, service, key):
        limit = self.timeouts[key + ".TimeoutStopSec"]
        took = service.stop(min(limit, self.stop_cap))
        self.stops[key] = (took, limit, service.current().status, self.stop_cap)
        note("%s: stop took %s" % (key, "more than %d s" % min(limit, self.stop_cap)
                                   if took is None else "%.1f s" % took))

    # -- the troubles

    def watcher_registered(self):
        pid = self.eventlog.current().proc.pid
        status, out = run([self.args.splinkctl, "status", "--json"], timeout=20)
        try:
            handles = json.loads(out.splitlines()[0]).get("handles", [])
        except (ValueError, IndexError):
            return False
        return any(h.get("pid") == pid and h.get("event_waiting") for h in handles)

    def baseline(self):
        self.set_phase("baseline")
        wait_until(self.watcher_registered, 20, 0.5)
        numbers = [self.events.post("baseline") for _ in range(3)]
        self.events.wait_logged(numbers, 8)

    def restart_relay(self, which):
        self.set_phase("restart %d" % which)
        stopped = now()
        self.sim.stop()
        time.sleep(1)
        self.sim.start()
        restarted = now()
        before = []
        for _ in range(3):
            before.append(self.events.post(self.phase))
            time.sleep(1)
        registered = now() if wait_until(self.watcher_registered, 8, 0.5) else None
        after = [self.events.post(self.phase) for _ in range(2)] if registered else []
        # An event is seen at the waiter's next look, up to 3 s after it is
        # posted; the last ones were posted just after the registration.
        self.events.wait_logged(before + after, 8)
        resumed = self.wait_heartbeat_after(restarted, max(0.0, restarted + 25 - now()))
        self.restarts.append({"at": restarted, "stopped": stopped, "registered": registered,
                              "registered_instance": self.eventlog.current().number,
                              "numbers": before + after, "heartbeat_resumed": resumed})

    def wait_heartbeat_after(self, since, seconds, answers_before=0):
        """When the heartbeat beat again after `since`: the simulator answered
        more of its beats than `answers_before` and a READY=1 or WATCHDOG=1
        came after `since`; None when not within `seconds`. The heartbeat
        pings at half its watchdog interval, not after every beat, so the
        ping may come up to that long after the beat."""
        def resumed():
            stats = self.sim.stats()
            if not stats or stats["answers"][HEARTBEAT_NODE] <= answers_before:
                return None
            dogs = [t for t in self.all_watchdog_times() if t > since]
            return dogs[0] if dogs else None
        wait_until(lambda: resumed() is not None, seconds, 0.5)
        return resumed()

    def all_watchdog_times(self):
        with self.heartbeat.lock:
            instances = list(self.heartbeat.instances)
        return sorted(t for i in instances for t in watchdog_times(i))

    def silent_sp(self):
        self.set_phase("silent SP")
        seconds = self.args.silence
        requests = self.node_count("requests")
        self.sim.ctl("delay", "--node", HEARTBEAT_NODE, "--ms", int(seconds * 1000), "--count", 1)
        # The next request on the node is the one held back.
        wait_until(lambda: self.node_count("requests") > requests, 15, 0.2)
        began = now()
        answers_before = self.node_count("answers")
        time.sleep(max(0.0, began + seconds - now()))
        answered = self.node_count("answers") > answers_before
        # Half of the 30-s watchdog interval, and a margin.
        resumed = self.wait_heartbeat_after(began + seconds, 20, answers_before)
        self.silences.append({"at": began, "seconds": seconds, "answered": answered,
                              "heartbeat_resumed": resumed})

    def node_count(self, counter):
        stats = self.sim.stats()
        return stats[counter][HEARTBEAT_NODE] if stats else 0

    def killed_client(self):
        self.set_phase("killed client")
        self.sim.ctl("silent", "--node", SILENT_NODE, "on")
        client = spawn([self.args.splinkctl, "send", "--node", str(SILENT_NODE), "01", "02", "00",
                        "00", "00", "00", "10", "01"], os.path.join(self.work, "killed.out"))
        held = wait_until(lambda: client.pid in lock_holders(), 50)
        inode = lock_inode()
        client.kill()
        client.wait()
        killed = now()
        self.sim.ctl("silent", "--node", SILENT_NODE, "off")
        if not held or inode is None:
            self.stale.append(("killed client", killed, None, self.stale_limit,
                               "the send never held the lock (mechanics)"))
            return
        gone = wait_until(lambda: lock_inode() != inode, self.stale_limit + 1, 0.1)
        self.stale.append(("killed client", killed, now() if gone else None, self.stale_limit, ""))
        if not gone:
            # The failure is recorded; clear the lock for the rest of the day.
            remove_if_same(inode)

    def thread_holder(self):
        self.set_phase("thread holder")
        # Long enough for recover to find it older than the minimum age
        # twice.
        seconds = int(self.min_age + 2 * TIMER_PERIOD)
        holder = subprocess.Popen([self.args.lock_holder, LOCK_PATH, str(seconds)],
                                  stdout=subprocess.PIPE, text=True)
        line = holder.stdout.readline().split()
        if len(line) != 2 or line[0] != "held":
            holder.wait()
            self.live.append(("thread holder", None, None, 0, 0, holder.returncode))
            return
        held, inode = now(), int(line[1])
        seen = lock_holders()
        note("thread holder: pid %d holds inode %d (seen as holder: %s)" %
             (holder.pid, inode, holder.pid in seen))
        # The timer's runs may be stuck elsewhere: one run of recover of the
        # driver's own once the lock is older than the minimum age.
        time.sleep(max(0.0, held + self.min_age + 1 - now()))
        status, out = run([self.args.splinkctl, "recover", "--json"], timeout=60)
        with open(os.path.join(self.work, "recover.out"), "a") as log:
            log.write("--- the driver's run during the thread holder: exit %s\n%s" % (status, out))
        self.recover.runs.add((held + self.min_age + 1, now(), status, self.phase))
        holder.stdout.read()
        holder.wait()
        end = held + seconds - 0.5
        samples = self.lock_watch.between(held, end)
        changed = [t for t, ino in samples if ino != inode]
        self.live.append(("thread holder", held, end, len(samples), len(changed),
                          holder.returncode))

    def other_uid_reader(self):
        self.set_phase("other-uid reader")
        if not uid_switch_possible():
            self.stale.append(("stale lock read by another uid", None, None, 0, "skipped"))
            return
        inode, created = take_and_abandon_lock()
        reader = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
             'exec 3<"$1" && echo open && exec sleep "$2"', "reader", LOCK_PATH,
             str(int(self.stale_limit + 2))], stdout=subprocess.PIPE, text=True)
        opened = reader.stdout.readline().strip() == "open"
        gone = wait_until(lambda: lock_inode() != inode,
                          max(0.0, created + self.stale_limit + 1 - now()), 0.1)
        self.stale.append(("stale lock read by another uid", created, now() if gone else None,
                           self.stale_limit, "" if opened else "the reader never opened it"))
        reader.terminate()
        reader.wait()
        if not gone:
            # The failure is recorded; clear the lock for the rest of the day.
            remove_if_same(inode)

    def round(self, number):
        self.baseline()
        self.restart_relay(2 * number + 1)
        self.silent_sp()
        self.killed_client()
        self.thread_holder()
        self.other_uid_reader()
        self.restart_relay(2 * number + 2)


def uid_switch_possible():
    with open("/proc/self/uid_map") as mapping:
        return any(line.split() == ["0", "0", "4294967295"] for line in mapping)


def take_and_abandon_lock():
    """Creates the lock file as a client does and leaves it without a
    holder, as a client that crashed holding it does."""
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(LOCK_PATH, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o644)
            break
        except FileExistsError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    inode = os.fstat(fd).st_ino
    os.close(fd)
    return inode, now()


def remove_if_same(inode):
    if lock_inode() == inode:
        os.unlink(LOCK_PATH)
        note("driver: removed the abandoned lock that recover left")


# ---------------------------------------------------------------------------
# The verdicts.


class Verdicts:
    def __init__(self):
        self.failed = 0

    def say(self, passed, name, text):
        if passed is None:
            print("SKIP %s: %s" % (name, text))
            return
        self.failed += not passed
        print("%s %s: %s" % ("PASS" if passed else "FAIL", name, text), flush=True)


def judge_events(day, verdicts):
    logged = day.events.logged()
    instances = day.eventlog.instances
    lost, excused = [], 0
    for number, posted, phase in day.events.posted:
        if number in logged:
            continue
        if excused_by_watcher_restart(day, instances, number, posted, phase):
            excused += 1
        else:
            lost.append((number, phase))
    restarts = ", ".join("restart at %.1f: watcher registered %s" %
                         (r["at"], "at %.1f" % r["registered"] if r["registered"] else "never")
                         for r in day.restarts)
    verdicts.say(not lost and day.events.posted, "events_logged",
                 "%d posted, %d logged, %d lost while the watcher restarted, %d lost%s; %s; "
                 "watcher restarts %d" %
                 (len(day.events.posted), len(logged), excused, len(lost),
                  " (%s)" % ", ".join("#%d %s" % lost_one for lost_one in lost[:8]) if lost else "",
                  restarts, day.eventlog.restarts()))


def excused_by_watcher_restart(day, instances, number, posted, phase):
    """Lost before a restarted watcher registered: the old one exited
    non-zero once the relay stopped (it may see the segment gone before the
    new relay is up), the new one registered later."""
    for restart in day.restarts:
        if number not in restart["numbers"] or not restart["registered"]:
            continue
        if posted >= restart["registered"]:
            return False
        return any(i.ended is not None and i.status != 0 and
                   restart["stopped"] <= i.ended <= restart["registered"] for i in instances)
    return False


def judge_heartbeat(day, verdicts):
    rows = ["after restart at %.1f: %s" % (r["at"], resumed_text(r["heartbeat_resumed"], r["at"]))
            for r in day.restarts]
    rows += ["after the %g-s silent answer from %.1f: %s" %
             (s["seconds"], s["at"], resumed_text(s["heartbeat_resumed"], s["at"] + s["seconds"]))
             for s in day.silences]
    ok = all(r["heartbeat_resumed"] for r in day.restarts + day.silences)
    verdicts.say(ok, "heartbeat_resumes", "; ".join(rows) +
                 "; heartbeat restarts %d" % day.heartbeat.restarts())


def resumed_text(at, since):
    return "no beat" if at is None else "WATCHDOG=1 %.1f s later" % (at - since)


def judge_watchdog(day, verdicts):
    limit = day.timeouts["heartbeat.WatchdogSec"]
    worst, where, kills = 0.0, "", 0
    for instance in day.heartbeat.instances:
        kills += instance.watchdog_killed
        gap, at = longest_gap(instance)
        if gap > worst:
            worst, where = gap, "instance %d from %.1f" % (instance.number, at)
    verdicts.say(worst < limit and kills == 0, "watchdog_never_starved",
                 "longest gap between WATCHDOG=1 %.1f s (%s), WatchdogSec %g; %d watchdog kills "
                 "of %d instances" % (worst, where or "-", limit, kills,
                                      len(day.heartbeat.instances)))


def longest_gap(instance):
    """The longest time without WATCHDOG=1 once READY=1 armed it, up to the
    instance's end or the stop request."""
    pings = watchdog_times(instance)
    if not pings:
        return 0.0, 0.0
    end = instance.stop_requested or instance.ended or now()
    points = pings + [end]
    gaps = [(b - a, a) for a, b in zip(points, points[1:])]
    return max(gaps) if gaps else (0.0, pings[0])


def judge_locks(day, verdicts):
    for what, held, end, samples, changed, status in day.live:
        if held is None:
            verdicts.say(False, "live_lock_kept", "%s never held the lock (exit %s)" % (what, status))
            continue
        verdicts.say(changed == 0 and samples > 0 and status == 0, "live_lock_kept",
                     "%s: %d of %d samples over %.1f s without its file; holder exit %s "
                     "(2: its file was taken from it)" %
                     (what, changed, samples, end - held, status))
    for what, since, removed, limit, remark in day.stale:
        if remark == "skipped":
            verdicts.say(None, "stale_lock_cleared", "%s: no uid 65534 in this namespace" % what)
            continue
        took = None if removed is None or since is None else removed - since
        verdicts.say(took is not None and took <= limit, "stale_lock_cleared",
                     "%s: %s, limit %g s (min age %g + timer %d + run %d)%s" %
                     (what, "never removed" if took is None else "removed after %.1f s" % took,
                      limit, day.min_age, TIMER_PERIOD, RECOVER_RUN_SLACK,
                      "; " + remark if remark else ""))


def judge_replies(day, verdicts):
    totals = {}
    for echo in day.echoes:
        for key, count in echo.counts.items():
            totals[key] = totals.get(key, 0) + count
    sample = [m for echo in day.echoes for m in echo.mismatches][:2]
    others = ", ".join("%s %d" % kv for kv in sorted(totals.items()) if kv[0] not in
                       ("ok", "mismatch"))
    verdicts.say(totals["mismatch"] == 0 and totals["ok"] > 0, "replies_match",
                 "%d echoed replies matched, %d mismatched%s; failed exchanges: %s" %
                 (totals["ok"], totals["mismatch"], " e.g. %s" % sample if sample else "",
                  others or "none"))
    stats = [s for s in day.sim.final_stats if s]
    bad = sum(sum(s["bad_frames"]) for s in stats)
    verdicts.say(bad == 0 and len(stats) == len(day.sim.starts), "no_bad_frames",
                 "%d bad frames, %d requests over %d simulator runs (stats of %d)" %
                 (bad, sum(sum(s["requests"]) for s in stats), len(day.sim.starts), len(stats)))


def judge_recover(day, verdicts):
    runs = day.recover.runs.snapshot()
    codes = {}
    bad = []
    for started, _, status, phase in runs:
        codes.setdefault(phase, {}).setdefault(status, 0)
        codes[phase][status] += 1
        # A live holder of a lock older than the minimum age is the one
        # case where a non-zero exit can be right.
        if status != 0 and phase != "thread holder":
            bad.append("%s at %.1f: %s" % (phase, started, status))
    table = "; ".join("%s: %s" % (phase, ", ".join("exit %s x%d" % kv for kv in sorted(
        c.items(), key=str))) for phase, c in codes.items())
    verdicts.say(not bad and runs, "recover_exits_0",
                 "%d runs, %d non-zero outside the thread-holder phase (%s)" %
                 (len(runs), len(bad), table))


def judge_stops(day, verdicts):
    for key, (took, limit, status, cap) in sorted(day.stops.items()):
        if took is None:
            text = "still running after %g s (this run's cap; TimeoutStopSec %g), killed" % (
                min(limit, cap), limit)
        else:
            text = "stopped in %.1f s on SIGTERM, exit %s, TimeoutStopSec %g" % (
                took, describe_status(status), limit)
        verdicts.say(took is not None and took <= limit, "stops_in_time", key + ": " + text)


def judge_leftovers(verdicts):
    keep = ancestors()
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in keep:
            continue
        try:
            left.append("%s %s" % (pid, open("/proc/%s/comm" % pid).read().strip()))
        except OSError:
            pass
    lock_left = os.path.lexists(LOCK_PATH)
    segment = segment_left()
    verdicts.say(not left and not lock_left and not segment, "nothing_left_behind",
                 "lock file %s, segment %s, processes left: %s" %
                 ("left" if lock_left else "gone", "left (%s)" % segment if segment else "gone",
                  ", ".join(left) or "none"))


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 0:
        pids.add(pid)
        with open("/proc/%d/status" % pid) as status:
            pid = int(next(line for line in status if line.startswith("PPid:")).split()[1])
    return pids


def judge(day):
    verdicts = Verdicts()
    judge_events(day, verdicts)
    judge_heartbeat(day, verdicts)
    judge_watchdog(day, verdicts)
    judge_locks(day, verdicts)
    judge_replies(day, verdicts)
    judge_recover(day, verdicts)
    judge_stops(day, verdicts)
    judge_leftovers(verdicts)
    return verdicts.failed


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--splinkctl", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--lock-holder", required=True)
    parser.add_argument("--timeouts", required=True)
    parser.add_argument("--units-dir")
    args = parser.parse_args()
    args.seconds = float(os.environ.get("SPLINK_FIELD_DAY_SECONDS", "0"))
    args.silence = float(os.environ.get("SPLINK_FIELD_DAY_SILENCE_SECONDS", "62"))
    return args


def main():
    if os.environ.get("SPLINK_PRIVATE_NAMESPACE") != "1":
        sys.exit("field_day.py: run it inside tests/integration/in_private_namespace.sh")
    args = parse_args()
    timeouts, sources = read_timeouts(args.timeouts, args.units_dir)
    for key in sorted(timeouts):
        note("%s = %g (from %s)" % (key, timeouts[key], sources[key]))
    day = FieldDay(args, timeouts)
    day.start()
    try:
        number = 0
        while True:
            day.round(number)
            number += 1
            if now() >= args.seconds:
                break
    finally:
        day.finish()
    note("the day took %.0f s" % now())
    failed = judge(day)
    if os.environ.get("SPLINK_FIELD_DAY_KEEP"):
        shutil.copytree(day.work, os.environ["SPLINK_FIELD_DAY_KEEP"], dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("*.sock", "dev-*"))
    print("field day: %s" % ("all passed" if not failed else "%d assertions failed" % failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
