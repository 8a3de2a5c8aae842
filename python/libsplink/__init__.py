"""splink from Python: the SP client library through ctypes, standard library only.

    import libsplink

    print(libsplink.node_count())
    with libsplink.Node(0) as node:
        reply = node.send(libsplink.Message(type=1, command=b"\\x10\\x01"))
        for event in node.events(timeout=10):
            print(event.message.hex(" "))

The C library is libsplink.so.1, found through the dynamic linker's search,
or the file named by the environment variable SPLINK_LIBRARY. Importing the
package fails with ImportError when neither can be loaded.

SIGUSR1: every exchange wakes the relay service with it, and any local user
can aim another client's exchange at this process (the segment is
world-writable); its default action would end the process. So the import
installs a SIGUSR1 handler that does nothing, for the whole process, when
SIGUSR1 is at its default action (signal.SIG_DFL); a handler the program
installed, or SIG_IGN, is kept. Programs the process starts get the default
action back (exec resets a handler, not SIG_IGN). To opt out, set SPLINK_KEEP_SIGUSR1=1 before the import, or call
restore_service_wakeups() afterwards. Imported off the main thread, where
Python cannot change a disposition, the package leaves SIGUSR1 alone and logs
a warning; ignore_service_wakeups() from the main thread then does it.

A Node dropped while still open is closed when it is collected, with a
ResourceWarning, as an unclosed file is; close it (or use `with`) instead.
"""

from __future__ import annotations

import atexit as _atexit
import sys as _sys

from ._library import lib as _lib
from ._signals import ignore_at_import as _ignore_at_import
from ._signals import ignore_service_wakeups, restore_service_wakeups

# Set at run time, assumed true by type checkers; typing itself is not
# imported, as the import loads only what it needs.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._codes import ReturnCode, SplinkError, code_name
    from ._heartbeat import Beat, Heartbeat
    from ._message import Event, Message
    from ._node import Node, node_count

__version__ = "1.1.0"

__all__ = [
    "Beat",
    "Event",
    "Heartbeat",
    "Message",
    "Node",
    "ReturnCode",
    "SplinkError",
    "code_name",
    "ignore_service_wakeups",
    "node_count",
    "restore_service_wakeups",
    "set_debug",
]

# The import loads the library and sets SIGUSR1, nothing more: each of these
# names' modules (dataclasses, threads, logging) is imported when the name is
# first used.
_LAZY_NAMES = {
    "Beat": "_heartbeat",
    "Event": "_message",
    "Heartbeat": "_heartbeat",
    "Message": "_message",
    "Node": "_node",
    "ReturnCode": "_codes",
    "SplinkError": "_codes",
    "code_name": "_codes",
    "node_count": "_node",
}

_ignore_at_import()


# Registered at import, so that it runs after any exit handler the program
# registered later, whenever the first Node was opened.
@_atexit.register
def _close_open_nodes_at_exit() -> None:
    node_module = _sys.modules.get(f"{__name__}._node")
    if node_module is not None:
        node_module._close_open_nodes()


if not TYPE_CHECKING:  # type checkers see the imports above instead

    def __getattr__(name: str) -> object:
        module_name = _LAZY_NAMES.get(name)
        if module_name is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        import importlib

        value = getattr(importlib.import_module(f".{module_name}", __name__), name)
        globals()[name] = value  # found directly from now on
        return value

    def __dir__() -> list[str]:
        return sorted(set(globals()) | set(_LAZY_NAMES))


def set_debug(enabled: bool) -> None:
    """Switches the library's diagnostics (syslog and standard output) on or off."""
    import ctypes

    ctypes.c_int.in_dll(_lib, "debug").value = 1 if enabled else 0
