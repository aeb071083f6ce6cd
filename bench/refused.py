"""Refused: how long after a change of attributes of a directory holding
40,000 subdirectories the tool may not read (root's, mode 700; reapit run
as nobody) a file made in it at once is deleted, against a file made with
no change of attributes before it; interleaved rounds, each with a file of
its own. The target: within 10 ms."""

import os
import sys
import time

import benchlib

NOBODY = 65534


def deleted_after(directory, name, change):
    """Changes the directory's attributes when `change`, makes `name` in it
    at once and returns the seconds from the first of them until it is
    gone."""
    made = time.perf_counter()
    if change:
        os.chmod(directory, 0o755)
    path = os.path.join(directory, name)
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
    return benchlib.seconds_until_gone(path, made, 60)


def main():
    args = benchlib.arguments(__doc__, refused=40_000, rounds=11)
    if os.geteuid() != 0:
        print("refused: needs root, to make directories nobody may not read")
        return 0
    with benchlib.work_directory() as work:
        directory = os.path.join(work, "d")
        os.mkdir(directory)
        os.chown(directory, NOBODY, NOBODY)
        os.chmod(directory, 0o755)
        for i in range(args.refused):
            os.mkdir(os.path.join(directory, f"p{i:05d}"), 0o700)
        # One more, never made, keeps it waiting after the last round.
        names = [f"late{i}" for i in range(2 * args.rounds + 1)]
        began = time.monotonic()
        process = benchlib.start([args.reapit, directory, "3600", *names],
                                 user=NOBODY, group=NOBODY, extra_groups=[])
        try:
            benchlib.wait_asleep(process.pid)
            walk = time.monotonic() - began
            times = {"no change": [], "after chmod": []}
            for i in range(args.rounds):
                for j, kind in enumerate(times):
                    times[kind].append(deleted_after(
                        directory, names[2 * i + j], kind == "after chmod"))
                    benchlib.wait_asleep(process.pid, settle=0.02)
        finally:
            benchlib.stop(process)

    print(f"refused: {args.refused:,} subdirectories nobody may not read; "
          f"start to first wait {walk:.2f} s; median of {args.rounds}")
    for kind, results in times.items():
        print(f"  {kind:<14}{benchlib.median(results) * 1000:>9.2f} ms "
              "from the change (or creation) to deletion")
    print("  target: after chmod within 10 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
