"""SIGUSR1, which every exchange sends to the relay service, made harmless to this process.

The library checks only that the segment's ServicePid names another process
that has the segment attached. The segment is world-writable: any local user
can write this process's pid there, and the next exchange of any other client
then sends it SIGUSR1, whose default action ends the process (perhaps while
it holds the lock file, or waits in Node.events()). So the package sets
SIGUSR1 to ignored at import when it is at its default action; a handler the
program installed, or SIG_IGN, is left as it is.

Opting out: SPLINK_KEEP_SIGUSR1=1 in the environment at import leaves the
disposition alone; restore_service_wakeups() undoes the package's change.
Python changes dispositions only from the main thread of the main
interpreter: imported anywhere else, the package leaves SIGUSR1 as it is and
logs a warning on logger "splink"; ignore_service_wakeups() from the main
thread then does it.
"""

from __future__ import annotations

import os
import signal

OPT_OUT_VARIABLE = "SPLINK_KEEP_SIGUSR1"

# Whether the package itself set SIG_IGN, so that restoring undoes only that.
_ignored_by_package = False


def ignore_service_wakeups() -> bool:
    """Sets SIGUSR1 to ignored when it is at its default action (signal.SIG_DFL).

    A handler installed from Python, one installed outside Python
    (signal.getsignal() gives None) and SIG_IGN are left as they are. It
    changes the disposition for the whole process. Returns True when it set
    SIGUSR1 to ignored, False when it left it alone. Raises ValueError off
    the main thread of the main interpreter, as signal.signal() does. The
    package calls it at import.
    """
    global _ignored_by_package
    if signal.getsignal(signal.SIGUSR1) != signal.SIG_DFL:
        return False
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    _ignored_by_package = True
    return True


def restore_service_wakeups() -> bool:
    """Puts SIGUSR1 back to its default action, if the package set it to ignored.

    Only undoes the package's own change, and only while SIGUSR1 is still
    ignored (a handler installed since is kept). Returns True when it put
    the default action back. Raises ValueError off the main thread of the
    main interpreter. A stray SIGUSR1 can then end the process again.
    """
    global _ignored_by_package
    if not _ignored_by_package:
        return False
    _ignored_by_package = False
    if signal.getsignal(signal.SIGUSR1) != signal.SIG_IGN:
        return False
    signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    return True


def ignore_at_import() -> None:
    """What the import does: ignore_service_wakeups() unless opted out; never fails."""
    if os.environ.get(OPT_OUT_VARIABLE, "") not in ("", "0"):
        return
    try:
        ignore_service_wakeups()
    except ValueError:
        # Not the main thread: an import must not fail for it.
        if signal.getsignal(signal.SIGUSR1) == signal.SIG_DFL:
            import logging  # only here: the import does not load logging

            logging.getLogger("splink").warning(
                "splink imported off the main thread: SIGUSR1 keeps its default action, "
                "which ends the process when another client's exchange is aimed at it; "
                "call splink.ignore_service_wakeups() from the main thread"
            )
