"""Overrun: how long past its limit a run on a large tree lasts, with no
change and under a storm of changes that overflows the kernel's event
queue, beside the time of one walk of the tree (from a run's start until it
blocks in its wait). The target: every run ends within its limit plus one
walk. With --old BUILD, each kind of run is made with that build too, turn
and turn about."""

import os
import sys
import tempfile

import benchlib

STORM = """
import os, sys
files = [os.path.join(sys.argv[1], name) for name in ("s0", "s1")]
for path in files:
    open(path, "w").close()
while True:
    for path in files:
        os.utime(path)
"""


def main():
    args = benchlib.arguments(__doc__, directories=100_000, rounds=3,
                              old=None)
    limits = (1, 3)
    with tempfile.TemporaryDirectory(prefix="reapit-bench-") as work:
        root = os.path.join(work, "tree")
        benchlib.make_tree(root, args.directories)
        walk = benchlib.median([
            benchlib.arming([args.reapit, root, "600", "never"])[0]
            for _ in range(args.rounds)])
        tools = {"": args.reapit}
        if args.old:
            tools[", old"] = os.path.abspath(args.old)
        runs = {}
        for limit in limits:
            for storm in (False, True):
                # Turn and turn about with the old build, when given.
                for _ in range(args.rounds):
                    for label, tool in tools.items():
                        changes = ("storm" if storm else "none") + label
                        runs.setdefault((limit, changes), []).append(
                            benchlib.run_to_end(
                                [tool, root, str(limit), "never"],
                                [sys.executable, "-c", STORM, root]
                                if storm else None))

    print(f"overrun: {args.directories:,} directories; one walk (a run's "
          f"start to its wait) {walk:.2f} s; {args.rounds} runs each")
    benchlib.print_overruns(runs, walk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
