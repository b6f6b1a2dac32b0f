#!/usr/bin/env python3
"""Checks that a traced run of the service stays inside its unit's sandbox:
every system call that `strace -f` saw is allowed by the unit's
SystemCallFilter= lines, and every socket it opened is of a family in
RestrictAddressFamilies=. A call outside them would fail with EPERM under
systemd (SystemCallErrorNumber=EPERM) or kill the process: a fault that only
shows on a real host.

    syscall_check.py --unit tarnbox-wsvnc.service --trace strace.out [--trace more.out]

Covers what the traced run did (start-up, a refusal, a relay), not every path.
"""

import argparse
import re
import subprocess
import sys

_groups = {}


def expand(entry):
    """A filter entry: a call name, or an @group expanded by systemd-analyze."""
    if not entry.startswith("@"):
        return {entry}
    if entry not in _groups:
        out = subprocess.run(["systemd-analyze", "syscall-filter", entry], capture_output=True,
                             text=True, check=True, timeout=60).stdout
        names = set()
        for line in out.splitlines()[1:]:
            t = line.strip()
            if t and not t.startswith("#"):
                names |= expand(t)
        _groups[entry] = names
    return _groups[entry]


def unit_values(unit, key):
    return [line.split("=", 1)[1].strip() for line in open(unit) if line.startswith(key + "=")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--unit", required=True)
    ap.add_argument("--trace", required=True, action="append", help="strace -f output; may repeat")
    args = ap.parse_args()

    # The first SystemCallFilter= line is an allow list; later ones add to it,
    # or take away from it when they start with "~".
    allowed = set()
    for value in unit_values(args.unit, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set().union(*(expand(e) for e in value.lstrip("~").split()))
        allowed = allowed - names if deny else allowed | names
    families = set(" ".join(unit_values(args.unit, "RestrictAddressFamilies")).split())

    trace = "".join(open(t).read() for t in args.trace)
    used = set(re.findall(r"^\d+\s+([a-z_0-9]+)\(", trace, re.M))
    opened = set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", trace))
    problems = []
    if not used:
        problems.append(f"no system calls in {' '.join(args.trace)}")
    if allowed and used - allowed:
        problems.append(f"system calls outside SystemCallFilter: {' '.join(sorted(used - allowed))}")
    if families and opened - families:
        problems.append(f"sockets outside RestrictAddressFamilies: {' '.join(sorted(opened - families))}")
    for p in problems:
        print(f"syscall_check: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"syscall_check: {len(used)} system calls and {' '.join(sorted(opened))} sockets, all allowed by the unit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
