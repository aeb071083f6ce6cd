"""Beside: the CPU a waiting reapit spends, and how often it wakes, while
names change beside its directory and above it rather than in it: files made,
given attributes (chmod, touch), renamed and deleted in the directory holding
DIR ("beside") and in the one above that ("above"), against the same stream
in a directory off the path ("elsewhere"), which costs a waiting run nothing;
and directories made and removed beside DIR against the same elsewhere.
Prints CPU and wakes per stream and the ratios to the stream elsewhere."""

import os
import sys
import time

import benchlib


def stream(directory, changes):
    """Makes `changes` changes of names in `directory`, five to a file: made,
    chmod, touch, renamed, deleted; and between files, chmod and touch of a
    directory that stays."""
    made = os.path.join(directory, "churn")
    renamed = os.path.join(directory, "churned")
    stays = os.path.join(directory, "stays")
    os.makedirs(stays, exist_ok=True)
    for i in range(changes // 5):
        os.close(os.open(made, os.O_CREAT | os.O_WRONLY, 0o644))
        os.chmod(made, 0o600 if i % 2 else 0o644)
        os.utime(made)
        os.rename(made, renamed)
        os.unlink(renamed)
        os.chmod(stays, 0o700 if i % 2 else 0o755)
        os.utime(stays)


def directories_go(directory, changes):
    """Makes `changes` changes of names in `directory`, two to a directory:
    made and removed. Removed beside DIR, each may be DIR itself, removed
    while some process works in it, and wakes the tool for its name."""
    made = os.path.join(directory, "gone")
    for _ in range(changes // 2):
        os.mkdir(made)
        os.rmdir(made)


def path_touched(directory, changes):
    """Makes `changes` changes of attributes of the directories on the path:
    `directory` and the one above it touched in turn, as a `touch /tmp`
    does."""
    above = os.path.dirname(directory)
    for i in range(changes):
        os.utime(directory if i % 2 else above)


def measure(reapit, root, where, changes):
    """Returns the CPU microseconds and the wakes of a reapit waiting on
    `root` for a file that never comes, while `changes` changes are made in
    `where`."""
    process = benchlib.start([reapit, root, "3600", "never"])
    try:
        benchlib.wait_asleep(process.pid)
        cpu, woke = benchlib.cpu_ns(process.pid), benchlib.sleeps(process.pid)
        if where.endswith("/directories"):
            directories_go(os.path.dirname(where), changes)
        elif where.endswith("/touched"):
            path_touched(os.path.dirname(where), changes)
        else:
            stream(where, changes)
        time.sleep(0.05)
        benchlib.wait_asleep(process.pid)
        cpu = benchlib.cpu_ns(process.pid) - cpu
        woke = benchlib.sleeps(process.pid) - woke
    finally:
        benchlib.stop(process)
    return cpu / 1000, woke


def main():
    args = benchlib.arguments(__doc__, old=None, changes=20_000, rounds=5)
    builds = {"reapit": args.reapit}
    if args.old:
        builds["before"] = os.path.abspath(args.old)
    with benchlib.work_directory() as work:
        above = os.path.join(work, "above")
        beside = os.path.join(above, "holding")
        root = os.path.join(beside, "dir")
        elsewhere = os.path.join(work, "elsewhere")
        benchlib.make_tree(root, 100)
        os.makedirs(elsewhere)
        places = {"elsewhere": elsewhere, "beside": beside, "above": above,
                  "beside, directories": os.path.join(beside, "directories"),
                  "elsewhere, directories":
                      os.path.join(elsewhere, "directories"),
                  "on the path, touched": os.path.join(beside, "touched"),
                  "elsewhere, touched": os.path.join(
                      elsewhere, "away", "touched")}
        os.makedirs(os.path.join(elsewhere, "away"))
        # Rounds interleave builds and places, so that all meet the same load.
        runs = {(build, place): [] for build in builds for place in places}
        for _ in range(args.rounds):
            for build, place in runs:
                runs[build, place].append(measure(
                    builds[build], root, places[place], args.changes))
    print(f"beside: {args.changes:,} changes of names a stream, as fast as "
          f"they come, median of {args.rounds} rounds")
    print(f"  {'build':<8}{'stream':<24}{'CPU':>12}{'wakes':>8}"
          f"{'/ elsewhere':>13}")
    for (build, place), results in runs.items():
        cpu = benchlib.median([r[0] for r in results])
        woke = benchlib.median([r[1] for r in results])
        off = ("elsewhere" + place[place.index(","):] if "," in place
               else "elsewhere")
        base = benchlib.median([r[0] for r in runs[build, off]])
        if base > 0:
            ratio = f"{cpu / base:.2f}"
        else:
            ratio = "equal" if cpu == 0 else "unbounded"
        print(f"  {build:<8}{place:<24}{cpu:>9.0f} us{woke:>8.0f}{ratio:>13}")
    print("  target: beside and above no more than 1.1 times elsewhere "
          "(directories removed beside DIR wake the tool for their names; "
          "a touch of a directory on the path, for a look at where it "
          "leads)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
