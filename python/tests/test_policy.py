"""The package's numbers against the C++ statement of them: the wait policy
(splink/_policy.py against include/splink.hpp) and the message limits
(splink/_message.py against protocol/message.h).

include/splink.hpp states the numbers once, in namespace wait_policy; the
package keeps its own plain copy so that its import reads no header (none
need be installed beside it). This test reads the headers and fails when
the two differ, so they cannot drift apart.
"""

from __future__ import annotations

import re
from pathlib import Path

from libsplink import _message, _policy

SOURCE = Path(__file__).resolve().parents[2]


def header(name: str) -> str:
    return (SOURCE / "include" / name).read_text()


def protocol_constant(name: str) -> int:
    """The value of `inline constexpr std::size_t NAME = X;` in protocol/message.h (X decimal or hex)."""
    text = (SOURCE / "protocol" / "message.h").read_text()
    found = re.search(rf"inline constexpr std::size_t {name} = (0x[0-9A-Fa-f]+|\d+);", text)
    assert found, f"{name} is not in protocol/message.h"
    return int(found.group(1), 0)


def cpp_constant(name: str) -> str:
    """The initialiser of `inline constexpr ... NAME{X};` or `... NAME = X;` in wait_policy."""
    policy = re.search(r"namespace wait_policy \{(.*?)\}  // namespace wait_policy", header("splink.hpp"), re.S)
    assert policy, "no namespace wait_policy in splink.hpp"
    found = re.search(rf"\b{name}\s*(?:\{{([^}}]*)\}}|=\s*([^;]*));", policy.group(1))
    assert found, f"wait_policy::{name} is not in splink.hpp"
    return (found.group(1) or found.group(2)).strip()


def c_define(name: str) -> int:
    found = re.search(rf"#define {name} (\d+)", header("splink.h"))
    assert found, f"{name} is not in splink.h"
    return int(found.group(1))


def test_the_pauses_are_the_cpp_layers() -> None:
    assert re.search(r"std::chrono::milliseconds withdraw_retry", header("splink.hpp"))
    assert int(cpp_constant("withdraw_retry")) / 1000 == _policy.WITHDRAW_RETRY
    assert int(cpp_constant("consume_grace")) / 1000 == _policy.CONSUME_GRACE


def test_the_counts_are_the_cpp_layers() -> None:
    assert int(cpp_constant("consume_rounds")) == _policy.CONSUME_ROUNDS
    assert cpp_constant("refused_in_a_row") == "SPLINK_RING_SLOTS + 1"
    assert c_define("SPLINK_RING_SLOTS") == _policy.RING_SLOTS
    assert _policy.REFUSED_IN_A_ROW == _policy.RING_SLOTS + 1


def test_the_message_limits_are_the_protocols() -> None:
    assert _message.HEADER_LENGTH == protocol_constant("kHeaderSize")
    assert _message.MAX_COMMAND_LENGTH == protocol_constant("kMaxCommandLength")
    assert _message.MAX_DATA_LENGTH == protocol_constant("kMaxDataLength")
