#!/usr/bin/env bash
# Prints what deb_smoke.sh must leave on the host as it found it: the
# foreign architectures, the number of lines of dpkg -l, every file named
# after splink under /usr, /etc and dpkg's package database, and the whole
# dpkg status file (any package installed, removed or changed shows in it).
# Two runs compare with diff.
#
# Usage: package_state.sh
set -euo pipefail
echo "foreign architectures: $(dpkg --print-foreign-architectures | tr '\n' ' ')"
echo "dpkg -l lines: $(dpkg -l | wc -l)"
echo "splink files:"
find /usr /etc /var/lib/dpkg/info \( -name '*splink*' -o -name 'sprelay*' \) -print 2>/dev/null | sort
echo "/var/lib/dpkg/status:"
cat /var/lib/dpkg/status
