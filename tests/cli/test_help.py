"""The help of splinkctl and sprelay-sim as an operator reads it: fitted to
the terminal (80 columns without one), the exit statuses listed once (`help
exit-codes`) and pointed to from every other help, and usage errors that
name what is wrong first."""

from __future__ import annotations

import fcntl
import os
import re
import struct
import subprocess
import termios
from typing import Dict, List, Optional

import pytest
from conftest import EXIT, Session, expect_run, json_documents, splinkctl

USAGE = EXIT["Usage"]
POINTER = "Exit status: splinkctl help exit-codes lists what each number means"
# A row of the shared table that no subcommand's own table has.
SHARED_ROW = "a reply's Status byte is nonzero"


def help_environment(columns: Optional[str]) -> Dict[str, str]:
    environment = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    if columns is not None:
        environment["COLUMNS"] = columns
    return environment


def help_text(words: List[str], columns: Optional[str] = None) -> str:
    """A help text written into a pipe."""
    done = subprocess.run(words, capture_output=True, text=True, timeout=10,
                          env=help_environment(columns))
    assert done.returncode == 0, done
    return done.stdout


def help_on_a_terminal(words: List[str], terminal_columns: int,
                       columns: Optional[str] = None) -> str:
    """A help text written onto a pseudo-terminal `terminal_columns` wide."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, terminal_columns, 0, 0))
    try:
        process = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=subprocess.DEVNULL, env=help_environment(columns))
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the program closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert process.wait(10) == 0, words
    return b"".join(chunks).decode().replace("\r\n", "\n")


def ctl() -> str:
    return os.environ["SPLINKCTL"]


def sim() -> str:
    return os.environ["SPRELAY_SIM"]


def subcommands() -> List[str]:
    text = help_text([ctl(), "--help"])
    listed = text.split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
    names = re.findall(r"^  ([a-z]+) ", listed, re.MULTILINE)
    assert "send" in names and "recover" in names, text
    return names


def every_help() -> List[List[str]]:
    """Each help text of both tools, as the words that print it."""
    return ([[ctl(), "--help"], [ctl(), "help", "exit-codes"]] +
            [[ctl(), name, "--help"] for name in subcommands()] +
            [[sim(), "--help"], [sim(), "ctl", "--help"]])


def too_wide(text: str, columns: int) -> List[str]:
    """The lines wider than `columns`, but for one word alone on its line
    (the program's path in the usage line can be longer than any width)."""
    return [line for line in text.splitlines()
            if len(line) > columns and len(line.split()) > 1]


# (id, $COLUMNS, the terminal's width or None for a pipe, the widest line allowed)
WIDTH_CASES = [
    ("pipe", None, None, 80),
    ("terminal_100", None, 100, 100),
    ("terminal_72", None, 72, 72),
    ("wide_terminal_keeps_lines_readable", None, 250, 100),
    ("columns_on_a_pipe", "64", None, 64),
    ("columns_over_the_terminal", "60", 120, 60),
]


@pytest.mark.parametrize("columns,terminal,widest", [c[1:] for c in WIDTH_CASES],
                         ids=[c[0] for c in WIDTH_CASES])
def test_every_help_fits(session: Session, columns, terminal, widest) -> None:
    for words in every_help():
        if terminal is None:
            text = help_text(words, columns)
        else:
            text = help_on_a_terminal(words, terminal, columns)
        assert "Usage:" in text or "Exit status" in text, (words, text)
        assert too_wide(text, widest) == [], (words, text)


def test_wrapping_loses_no_word(session: Session) -> None:
    for words in every_help():
        narrow, wide = help_text(words, "40"), help_text(words, "100")
        assert narrow.split() == wide.split(), words
        assert too_wide(narrow, 40) == [], (words, narrow)


def test_exit_statuses_are_listed_once(session: Session) -> None:
    table = help_text([ctl(), "help", "exit-codes"])
    rows = {int(code) for code in re.findall(r"^ {2,3}(\d{1,2})  \S", table, re.MULTILINE)}
    # Every status of the one table but the simulator's own (it could not start).
    assert rows == set(EXIT.values()) - {EXIT["CannotStart"]}, table
    assert SHARED_ROW in table
    for words in [[ctl(), "--help"]] + [[ctl(), name, "--help"] for name in subcommands()]:
        text = help_text(words)
        assert SHARED_ROW not in text, words
        assert POINTER in " ".join(text.split()), (words, text)
    # The simulator's table is in its --help; ctl --help points there.
    assert "the simulator could not start" in help_text([sim(), "--help"])
    ctl_help = help_text([sim(), "ctl", "--help"])
    assert "the simulator could not start" not in ctl_help
    assert "Every exit status: sprelay-sim --help" in " ".join(ctl_help.split()), ctl_help


# (id, arguments, texts on stderr, texts that must not be on stderr)
MESSAGE_CASES = [
    ("unknown_option_before_a_missing_one", ["send", "--bogus"],
     ["unknown option '--bogus'"], ["--node is required"]),
    ("unknown_option_after_the_required_ones", ["send", "--node", "0", "--bogus"],
     ["unknown option '--bogus'"], ["HEX bytes"]),
    ("unknown_option_before_a_bad_value", ["events", "--node", "0", "--timeout", "-1", "--bogus"],
     ["unknown option '--bogus'"], ["--timeout"]),
    ("unknown_options_json", ["--json", "events", "--zap", "--bogus"],
     ['"error":"usage"', "unknown options '--zap', '--bogus'"], ["--node is required"]),
    ("unexpected_argument", ["nodes", "extra"], ["unexpected argument 'extra'"], []),
    ("negative_timeout_is_out_of_range", ["events", "--node", "0", "--timeout", "-1"],
     ["--timeout: '-1' is out of range; expected a number of seconds from 0.001 to"],
     ["not a number"]),
    ("negative_min_age_is_out_of_range", ["recover", "--min-age", "-1"],
     ["--min-age: '-1' is out of range; expected a number of seconds from 0 to"],
     ["not a number"]),
    ("negative_node_is_out_of_range", ["events", "--node", "-1"],
     ["--node: '-1' is out of range; expected a whole number from 0 to 15"],
     ["not a whole number"]),
    ("a_word_is_still_no_number", ["events", "--node", "0", "--timeout", "soon"],
     ["--timeout: 'soon' is not a number"], []),
    ("help_exit_codes_takes_nothing_after_it", ["help", "exit-codes", "send"],
     ["help exit-codes takes nothing after it: unexpected argument 'send'"], []),
]


@pytest.mark.parametrize("args,errs,not_errs", [c[1:] for c in MESSAGE_CASES],
                         ids=[c[0] for c in MESSAGE_CASES])
def test_usage_error_names_what_is_wrong(session: Session, args, errs, not_errs) -> None:
    run = splinkctl(*args)
    expect_run(run, USAGE, [], errs)
    for text in not_errs:
        assert text not in run.err, run
    if "--json" in args:
        json_documents(run.err, "stderr")


def test_help_exit_codes_into_a_full_disk(session: Session) -> None:
    with open("/dev/full", "wb") as full:
        assert splinkctl("help", "exit-codes", stdout=full).status == EXIT["OutputFailed"]
