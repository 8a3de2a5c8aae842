#!/usr/bin/env python3
"""A session with one SP node from Python: send a command, keep the
heartbeat going, print events until a count, a time limit, Ctrl-C or SIGTERM.

    node_session.py [--node N] [--count C] [--timeout S] [--filter HEX]... [TYPE COMMAND [DATA]]

TYPE is one hex byte, COMMAND and DATA are hex bytes (pairs, with or without
spaces inside one argument). Without them no command is sent. Exit status,
as splinkctl's: 0 after a clean stop, 1 for a usage error, 2 when a library
call failed.

The package finds libsplink.so.1 through the dynamic linker's search, or the
file named by SPLINK_LIBRARY. Importing it installs a SIGUSR1 handler that
does nothing (this program installs none of its own), so that an exchange
another client aims at this process through the world-writable segment
cannot end it.
"""

from __future__ import annotations

import argparse
import signal
import sys
from typing import NoReturn

import libsplink  # also passes over SIGUSR1: see the package's documentation

# splinkctl's exit statuses for the same cases.
EXIT_USAGE = 1
EXIT_LIBRARY_ERROR = 2


class Stop(Exception):
    """Raised in the main thread by SIGINT or SIGTERM."""

    def __init__(self, signal_name: str) -> None:
        super().__init__(signal_name)
        self.signal_name = signal_name


def stop_on_signals() -> None:
    def handler(number, _frame):
        # One stop is enough: a second signal must not cut the clean stop short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Stop(signal.Signals(number).name)

    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)


def hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hex bytes: {text!r}") from None


class ArgumentParser(argparse.ArgumentParser):
    """argparse with splinkctl's exit status for a usage error (argparse's own is 2)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def parse_arguments() -> argparse.Namespace:
    parser = ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--node", type=int, default=0, help="SP node, 0 to 15 (default 0)")
    parser.add_argument("--count", type=int, help="stop after this many events")
    parser.add_argument("--timeout", type=float, help="stop after this many seconds")
    parser.add_argument("--filter", type=hex_bytes, action="append", default=[],
                        help="command bytes of events to pass over (repeatable)")
    parser.add_argument("message", nargs="*", type=hex_bytes, help="TYPE COMMAND [DATA]")
    arguments = parser.parse_args()
    if arguments.message and not (2 <= len(arguments.message) <= 3 and len(arguments.message[0]) == 1):
        parser.error("the message is TYPE (one byte) COMMAND [DATA]")
    return arguments


def describe(event: libsplink.Event) -> str:
    if event.is_reset:
        return f"reset event: code {event.reset_code:02x}"
    return f"event: {event.message.hex(' ')}"


def run(arguments: argparse.Namespace) -> None:
    nodes = libsplink.node_count()  # never waits
    print(f"nodes: {nodes}", flush=True)
    if nodes == 0:  # the open waits for the relay service, saying nothing
        print("node_session: no relay service ready (no SP node): waiting up to 45 s",
              file=sys.stderr, flush=True)
    with libsplink.Node(arguments.node) as node:
        print(f"node {node.node}, handle {node.handle}", flush=True)
        if arguments.message:
            kind, command, *data = arguments.message
            request = libsplink.Message(kind[0], command, data[0] if data else b"")
            print(f"request: {request.hex()}", flush=True)
            print(f"reply: {node.send(request).hex(' ')}", flush=True)
        with node.start_heartbeat():
            print("heartbeat: started", flush=True)
            events = node.events(arguments.filter, arguments.timeout, arguments.count)
            try:
                print("events: waiting", flush=True)
                for event in events:
                    print(describe(event), flush=True)
                print("events: stopped", flush=True)
            except Stop as stop:
                print(f"{stop.signal_name}: stopping", flush=True)
                events.close()  # withdraws the wait in progress, if any
                print("events: stopped", flush=True)
        print("heartbeat: stopped", flush=True)
    print("closed", flush=True)


def main() -> int:
    arguments = parse_arguments()
    stop_on_signals()
    try:
        run(arguments)
    except libsplink.SplinkError as error:
        print(f"node_session: {error}", file=sys.stderr)
        return EXIT_LIBRARY_ERROR
    except Stop as stop:  # before the events began, or while stopping
        print(f"{stop.signal_name}: stopped early", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
