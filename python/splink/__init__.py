"""splink from Python: the SP client library through ctypes, standard library only.

    import splink

    print(splink.node_count())
    with splink.Node(0) as node:
        reply = node.send(splink.Message(type=1, command=b"\\x10\\x01"))
        for event in node.events(timeout=10):
            print(event.message.hex(" "))

The C library is libsplink.so.1, found through the dynamic linker's search,
or the file named by the environment variable SPLINK_LIBRARY. Importing the
package fails with ImportError when neither can be loaded.
"""

from ._library import lib as _lib
from ._codes import ReturnCode, SplinkError, code_name
from ._message import Event, Message
from ._heartbeat import Heartbeat
from ._node import Node, node_count

__version__ = "1.0.0"

__all__ = [
    "Event",
    "Heartbeat",
    "Message",
    "Node",
    "ReturnCode",
    "SplinkError",
    "code_name",
    "node_count",
    "set_debug",
]


def set_debug(enabled: bool) -> None:
    """Switches the library's diagnostics (syslog and standard output) on or off."""
    import ctypes

    ctypes.c_int.in_dll(_lib, "debug").value = 1 if enabled else 0
