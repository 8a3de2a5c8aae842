"""Loading libsplink and declaring the C functions the package calls.

The library is the one named by the environment variable SPLINK_LIBRARY, or
else libsplink.so.1 through the dynamic linker's normal search
(LD_LIBRARY_PATH, the ld.so cache, the default directories). ctypes.CDLL
releases the GIL around every foreign call, so a call that blocks in the
library never stalls the program's other threads.
"""

from __future__ import annotations

import ctypes
import os

SONAME = "libsplink.so.1"
ENVIRONMENT_VARIABLE = "SPLINK_LIBRARY"

# Buffer sizes the library writes at most, whatever the segment says (the
# segment word BufferSize can be raised by any local process).
MAX_REPLY_LENGTH = 4262
MAX_EVENT_LENGTH = 256
MAX_REQUEST_LENGTH = 4095

_c_int = ctypes.c_int
_int_pointer = ctypes.POINTER(ctypes.c_int)
_bytes_pointer = ctypes.POINTER(ctypes.c_ubyte)

#: SpBeatReport: void (*)(void *context, int rc, int replyStatus), called by
#: RegisterForReverseHBReport on the heartbeat's thread after each beat.
BEAT_REPORT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int)
#: The null report: RegisterForReverseHBReport with it is RegisterForReverseHB.
NO_BEAT_REPORT = BEAT_REPORT(0)

# name: (result, argument types), as include/splink.h declares them.
_PROTOTYPES = {
    "OpenSPDriverNode": (_c_int, [_int_pointer, _c_int, _c_int, _int_pointer, _c_int]),
    "CloseSPDriver": (_c_int, [_c_int]),
    "SystemDataIO": (_c_int, [_c_int, _bytes_pointer, _c_int]),
    "RegisterForEvents": (
        _c_int,
        [_c_int, _bytes_pointer, ctypes.c_int16, ctypes.POINTER(ctypes.c_char_p)],
    ),
    "DeregisterForEvents": (_c_int, [_c_int]),
    "RegisterForReverseHB": (_c_int, [_c_int]),
    "RegisterForReverseHBReport": (_c_int, [_c_int, BEAT_REPORT, ctypes.c_void_p]),
    "DeRegisterForReverseHB": (_c_int, [_c_int]),
    "usb_cksum": (_c_int, [_bytes_pointer, _c_int]),
}


def _load() -> ctypes.CDLL:
    path = os.environ.get(ENVIRONMENT_VARIABLE) or SONAME
    where = (
        f"{path!r} (from {ENVIRONMENT_VARIABLE})"
        if os.environ.get(ENVIRONMENT_VARIABLE)
        else f"{SONAME} (through the dynamic linker's search)"
    )
    advice = (
        f"Install the splink library (the libsplink1 package, or `cmake --install`), "
        f"add its directory to LD_LIBRARY_PATH, or set {ENVIRONMENT_VARIABLE} to the "
        f"path of libsplink.so.1."
    )
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(f"splink: cannot load the C library {where}: {error}. {advice}") from error
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError as error:
            raise ImportError(
                f"splink: {where} is not the splink library: it has no function {name}. {advice}"
            ) from error
        function.restype = result
        function.argtypes = arguments
    return library


lib = _load()
