"""How an event wait and a heartbeat are ended: the numbers both layers share.

The C++ layer states them in include/splink.hpp (namespace wait_policy);
python/tests/test_policy.py reads that header and splink.h and fails when
a number here differs, so the two layers cannot drift apart. docs/event-wait.md gives the reasons.
Plain numbers only: importing this module loads nothing else.
"""

from __future__ import annotations

# Pause between withdrawals that found the call not armed yet (seconds).
WITHDRAW_RETRY = 0.15
# A call made only to report a pending withdrawal returns at once; one still
# running after this found nothing pending and is withdrawn in turn.
CONSUME_GRACE = 1.0
# Consuming calls made at most before a withdrawal is left pending.
CONSUME_ROUNDS = 3
# One ring of the node's events (SPLINK_RING_SLOTS in splink.h).
RING_SLOTS = 16
# Refused events in a row (RC_SYSTEM_ERROR, RC_INVALID_BUFFER) that end a run:
# a whole ring of them is passed over, one more means something is broken.
REFUSED_IN_A_ROW = RING_SLOTS + 1
