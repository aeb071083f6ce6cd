"""Unreadable: the CPU reapit spends per change while a stream of attribute
changes (2,000 utime calls on the directory itself, one a millisecond) goes
on in a directory of 20,000 files that also holds one directory reapit may
not read, against the same directory without it. reapit runs unprivileged:
as nobody when this runs as root, whose permissions would let it read
everything. The target: microseconds per change, as without the unreadable
directory."""

import os
import sys
import time

import benchlib

NOBODY = 65534


def stream(directory, changes, pause):
    for _ in range(changes):
        os.utime(directory)
        time.sleep(pause)


def main():
    args = benchlib.arguments(__doc__, files=20_000, changes=2000,
                              pause=0.001, rounds=3)
    root = os.geteuid() == 0
    unprivileged = {}
    if root:
        unprivileged = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    with benchlib.work_directory() as work:
        dirs = {}
        for kind in ("plain", "with unreadable"):
            dirs[kind] = os.path.join(work, kind.replace(" ", "-"))
            os.mkdir(dirs[kind])
            benchlib.make_files(dirs[kind],
                                [f"f{i:05d}" for i in range(args.files)])
        # Made as root, mode 700 keeps nobody out; otherwise mode 000 keeps
        # its owner, reapit's user, out.
        closed = os.path.join(dirs["with unreadable"], "closed")
        os.mkdir(closed, 0o700 if root else 0o000)
        runs = {kind: [] for kind in dirs}
        try:
            for _ in range(args.rounds):
                for kind, directory in dirs.items():
                    runs[kind].append(benchlib.cpu_per_change(
                        [args.reapit, directory, "3600", "never"],
                        args.changes,
                        lambda: stream(directory, args.changes, args.pause),
                        **unprivileged)[0])
        finally:
            os.chmod(closed, 0o700)

    print(f"unreadable: {args.files:,} files, {args.changes:,} attribute "
          f"changes one a {args.pause * 1000:g} ms, reapit run as "
          f"{'nobody' if root else 'this user'}, median of {args.rounds}")
    for kind, results in runs.items():
        print(f"  {kind:<18}{benchlib.median(results):>10.1f} us per change")
    ratio = (benchlib.median(runs["with unreadable"]) /
             benchlib.median(runs["plain"]))
    print(f"  with / without = {ratio:.2f} (target: microseconds per change)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
