"""Overrun: how long past its limit a run on a large tree lasts, with no
change and under a storm of changes that overflows the kernel's event
queue, beside the time of one walk of the tree (a run whose one file is
there to delete: one arming, one pass). The target: every run ends within
its limit plus one walk."""

import os
import subprocess
import sys
import tempfile
import time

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


def timed_run(argv, storm_root=None):
    """Runs argv to its end, under a storm in `storm_root` when given;
    returns wall seconds and CPU seconds."""
    storm = None
    if storm_root:
        storm = benchlib.start([sys.executable, "-c", STORM, storm_root])
    try:
        began = time.monotonic()
        process = benchlib.start(argv)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0
        return time.monotonic() - began, usage.ru_utime + usage.ru_stime
    finally:
        if storm:
            benchlib.stop(storm)


def main():
    args = benchlib.arguments(__doc__, directories=100_000, rounds=3)
    limits = (1, 3)
    with tempfile.TemporaryDirectory(prefix="reapit-bench-") as work:
        root = os.path.join(work, "tree")
        benchlib.make_tree(root, args.directories)
        present = os.path.join(root, "present")
        walks = []
        for _ in range(args.rounds):
            benchlib.make_files(root, ["present"])
            walks.append(timed_run([args.reapit, root, "600", "present"])[0])
        walk = benchlib.median(walks)
        runs = {}
        for limit in limits:
            for storm in (False, True):
                runs[limit, storm] = [
                    timed_run([args.reapit, root, str(limit), "never"],
                              root if storm else None)
                    for _ in range(args.rounds)]
        if os.path.exists(present):
            raise RuntimeError("the walk runs left their file")

    print(f"overrun: {args.directories:,} directories; one walk (a run that "
          f"deletes its one file) {walk:.2f} s; {args.rounds} runs each")
    print(f"  {'limit':>5}  {'changes':<8}{'median end':>12}{'latest end':>12}"
          f"{'past limit':>12}{'in walks':>10}{'CPU':>9}")
    for (limit, storm), results in runs.items():
        ends = [end for end, _ in results]
        latest = max(ends)
        print(f"  {limit:>3} s  {'storm' if storm else 'none':<8}"
              f"{benchlib.median(ends):>10.2f} s{latest:>10.2f} s"
              f"{latest - limit:>10.2f} s{(latest - limit) / walk:>10.2f}"
              f"{benchlib.median([cpu for _, cpu in results]):>7.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
