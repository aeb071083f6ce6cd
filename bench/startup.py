"""Startup: files that are all there to delete at once, `reapit D 60
app.lock app.pid logs/out.log` against `rm -f` on the same three paths, in
a 2-directory tree and in a 100,000-directory tree, in interleaved runs; the
files are made afresh before each run, outside the timing, which is wall
time from this script (both pay the same for starting a process). With
--static, the static program too, which loads no C++ runtime at its start.
Prints medians and their ratio. The target: at most 1.5x `rm -f` in both
trees."""

import os
import subprocess
import sys
import time

import benchlib

NAMES = ("app.lock", "app.pid", "logs/out.log")


def timed(argv, cwd):
    """Runs argv in `cwd`; returns its wall seconds once it deleted every
    file, quietly."""
    began = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE)
    wall = time.perf_counter() - began
    left = [name for name in NAMES if os.path.lexists(os.path.join(cwd, name))]
    if done.returncode or done.stdout or left:
        raise RuntimeError(f"{argv[0]} exited with {done.returncode}, "
                           f"printed {done.stdout!r}, left {left}")
    return wall


def main():
    args = benchlib.arguments(__doc__, directories=100_000, runs=15,
                              static="")
    commands = {"reapit": [args.reapit, "{}", "60", *NAMES],
                "rm -f": ["rm", "-f", *NAMES]}
    if args.static:
        commands["static"] = [os.path.abspath(args.static), "{}", "60",
                              *NAMES]
    with benchlib.work_directory() as work:
        trees = {}
        for directories in (2, args.directories):
            root = os.path.join(work, f"tree{directories}")
            trees[directories] = root
            # "logs" is one of the directories.
            benchlib.make_tree(root, directories - 1)
            os.mkdir(os.path.join(root, "logs"))
        times = {(name, size): [] for size in trees for name in commands}
        # One run unrecorded warms the caches; the order turns each run.
        for run in range(-1, args.runs):
            order = list(times) if run % 2 else list(times)[::-1]
            for name, size in order:
                benchlib.make_files(trees[size], NAMES)
                argv = [a.format(trees[size]) for a in commands[name]]
                wall = timed(argv, trees[size])
                if run >= 0:
                    times[name, size].append(wall)

    print(f"startup: three files there to delete at once, median of "
          f"{args.runs} interleaved runs")
    print(f"  {'directories':>12}{'program':>10}{'median':>11}"
          f"{'x rm -f':>9}")
    for size in trees:
        rm = benchlib.median(times["rm -f", size])
        for name in commands:
            mid = benchlib.median(times[name, size])
            target = "  (target 1.5 or less)" if name == "reapit" else ""
            print(f"  {size:>12,}{name:>10}{mid * 1000:>8.2f} ms"
                  f"{mid / rm:>9.2f}{target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
