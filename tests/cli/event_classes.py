"""event_classes.py NODE COUNT: what the Python layer (python/libsplink) makes
of the node's next COUNT events, one line each, as tests/cli/event_classes.cpp
prints them for the C++ layer:
  reset CODE BYTES   a reset event (Event.is_reset), its code in hex
  event BYTES        any other event
Prints "waiting" once the node is open. SPLINK_LIBRARY names the library."""

from __future__ import annotations

import sys

import libsplink


def classified(event: libsplink.Event) -> str:
    raw = " ".join(f"{b:02x}" for b in event.message)
    if event.is_reset:
        return f"reset {event.reset_code:02x} {raw}"
    return f"event {raw}"


def main() -> int:
    node_number, count = int(sys.argv[1]), int(sys.argv[2])
    with libsplink.Node(node_number, buffer_kb=1) as node:
        print("waiting", flush=True)
        for event in node.events(count=count):
            print(classified(event), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
