"""Attribute burst: a root of 2,000 subdirectories and a file; half a second
into a run with a 2 s limit, a burst of attribute changes on the root and on
the file, in turn (so that the kernel folds none of them), fewer than its
queue holds. Prints how long each run lasts past its limit and the CPU it
used: the work per change must not grow with the root's width."""

import os
import sys
import tempfile
import time

import benchlib


def burst(root, times):
    path = os.path.join(root, "f")
    for _ in range(times):
        os.utime(root)
        os.utime(path)


def run(reapit, root, limit, times):
    """Returns wall seconds and CPU seconds of one run under a burst."""
    began = time.monotonic()
    process = benchlib.start([reapit, root, str(limit), "never"])
    time.sleep(0.5)
    burst(root, times)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return time.monotonic() - began, usage.ru_utime + usage.ru_stime


def main():
    args = benchlib.arguments(__doc__, directories=2000, limit=2, rounds=3)
    bursts = (0, 3000, 8000)
    with tempfile.TemporaryDirectory(prefix="reapit-bench-") as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        for i in range(args.directories):
            os.mkdir(os.path.join(root, f"d{i}"))
        benchlib.make_files(root, ["f"])
        results = {times: [run(args.reapit, root, args.limit, times)
                           for _ in range(args.rounds)]
                   for times in bursts}

    print(f"attribute burst: {args.directories:,} subdirectories, "
          f"{args.limit} s limit, {args.rounds} runs each")
    print(f"  {'changes':>8}{'median end':>12}{'latest end':>12}"
          f"{'past limit':>12}{'CPU':>9}")
    for times, figures in results.items():
        ends = [end for end, _ in figures]
        print(f"  {2 * times:>8,}{benchlib.median(ends):>10.2f} s"
              f"{max(ends):>10.2f} s{max(ends) - args.limit:>10.2f} s"
              f"{benchlib.median([cpu for _, cpu in figures]):>7.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
