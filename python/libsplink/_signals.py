"""SIGUSR1, which every exchange sends to the relay service, made harmless to this process.

The library checks only that the segment's ServicePid names another process
that has the segment attached. The segment is world-writable: any local user
can write this process's pid there, and the next exchange of any other client
then sends it SIGUSR1, whose default action ends the process (perhaps while
it holds the lock file, or waits in Node.events()). So the package installs a
handler that does nothing for SIGUSR1 at import when it is at its default
action; a handler the program installed, or SIG_IGN, is left as it is.

A handler, not SIG_IGN: an ignored signal stays ignored across exec, so every
program this process starts would inherit it (a shell could not trap it),
while a handler is reset to the default action at exec. The handler is
installed with SA_RESTART (signal.siginterrupt(SIGUSR1, False)), so that a
stray SIGUSR1 does not interrupt the calls that restart.

Opting out: SPLINK_KEEP_SIGUSR1=1 in the environment at import leaves the
disposition alone; restore_service_wakeups() undoes the package's change.
Python changes dispositions only from the main thread of the main
interpreter: imported anywhere else, the package leaves SIGUSR1 as it is and
logs a warning on logger "libsplink"; ignore_service_wakeups() from the main
thread then does it.
"""

from __future__ import annotations

import os
import signal

# Set at run time, assumed true by type checkers: the import loads no typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import FrameType
    from typing import Optional

OPT_OUT_VARIABLE = "SPLINK_KEEP_SIGUSR1"


def _service_wakeup(_number: int, _frame: Optional[FrameType]) -> None:
    """The package's SIGUSR1 handler: a wake-up aimed at the wrong process, passed over."""


def ignore_service_wakeups() -> bool:
    """Installs a SIGUSR1 handler that does nothing, when SIGUSR1 is at its default action.

    Only signal.SIG_DFL is replaced: a handler installed from Python, one
    installed outside Python (signal.getsignal() gives None) and SIG_IGN
    are left as they are. It changes the disposition for the whole process;
    programs started later get the default action (exec resets a handler).
    Returns True when it installed the handler, False when it left the
    disposition alone. Raises ValueError off the main thread of the main
    interpreter, as signal.signal() does. The package calls it at import.
    """
    if signal.getsignal(signal.SIGUSR1) != signal.SIG_DFL:
        return False
    signal.signal(signal.SIGUSR1, _service_wakeup)
    signal.siginterrupt(signal.SIGUSR1, False)
    return True


def restore_service_wakeups() -> bool:
    """Puts SIGUSR1 back to its default action, if the package's handler is installed.

    Only undoes the package's own change, and only while its handler is
    still there (a handler installed since is kept). Returns True when it
    put the default action back. Raises ValueError off the main thread of
    the main interpreter. A stray SIGUSR1 can then end the process again.
    """
    if signal.getsignal(signal.SIGUSR1) is not _service_wakeup:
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

            logging.getLogger("libsplink").warning(
                "splink imported off the main thread: SIGUSR1 keeps its default action, "
                "which ends the process when another client's exchange is aimed at it; "
                "call libsplink.ignore_service_wakeups() from the main thread"
            )
