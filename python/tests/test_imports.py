"""What `import libsplink` loads, how its names resolve, and its exit hook's place."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import libsplink

PACKAGE_DIR = str(Path(__file__).resolve().parents[1])
# Modules each public name needs; the import itself loads none of them.
DEFERRED = ["libsplink._codes", "libsplink._events", "libsplink._heartbeat", "libsplink._message", "libsplink._node"]


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=dict(os.environ, PYTHONPATH=PACKAGE_DIR),
        capture_output=True,
        text=True,
        timeout=30,
    )


# what the child does after `import libsplink`, the deferred modules loaded then
FOOTPRINT_CASES = {
    "the import alone": ("pass", []),
    "a return code": ("libsplink.ReturnCode", ["libsplink._codes"]),
    "a message": ("libsplink.Message", ["libsplink._message"]),
    "a node": ("libsplink.Node", DEFERRED),
}


@pytest.mark.parametrize("use, loaded", FOOTPRINT_CASES.values(), ids=FOOTPRINT_CASES.keys())
def test_a_name_loads_its_modules_when_first_used(use: str, loaded: list[str]) -> None:
    child = run_python(
        f"""
        import sys, libsplink
        {use}
        print(sorted(name for name in {DEFERRED!r} if name in sys.modules))
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{sorted(loaded)}\n"


def test_every_public_name_resolves_to_its_module_object() -> None:
    namespace: dict[str, object] = {}
    exec("from libsplink import *", namespace)
    for name in libsplink.__all__:
        value = getattr(libsplink, name)
        assert namespace[name] is value
        assert name in dir(libsplink)
        assert sys.modules[value.__module__] is not None
    assert libsplink.SplinkError is sys.modules["libsplink._codes"].SplinkError
    with pytest.raises(AttributeError, match="no attribute 'Nodes'"):
        getattr(libsplink, "Nodes")


def test_a_node_is_still_open_in_exit_handlers_registered_after_the_import(sim) -> None:
    # Exit handlers run last registered first: the package's hook, which
    # closes every open Node, is registered at import, so that a handler of
    # the program registered later (before the first Node) still finds it open.
    child = run_python(
        """
        import atexit, libsplink

        def goodbye():
            print("reply", node.send(libsplink.Message(1, b"\\x10\\x01")).hex(), flush=True)

        atexit.register(goodbye)
        node = libsplink.Node(0)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "reply 0102000000001001\n"
    assert "Traceback" not in child.stderr
