"""Private: the resident memory of a waiting reapit while private
directories (another user's, mode 700) come and go in the tree it watches,
as they do in /tmp: 30,000 made and removed, in batches of 500 (each
within a drain's share) that the tool meets before they go, reapit run as
nobody when this runs as root (otherwise the directories are made mode 000,
which keeps their owner out too). Prints the resident memory before and
after, and the growth per directory. The target: flat, what is held
following what is in the tree now."""

import os
import sys
import time

import benchlib

NOBODY = 65534


def come_and_go(pid, root, first, count, mode, marker):
    """Makes `count` private directories, lets the tool meet them, and
    removes them. The tool has met them once it has deleted `marker`, made
    after them, and waits again: it applies what it heard before it waits."""
    # Named as services' private directories are in /tmp.
    paths = [os.path.join(root, f"systemd-private-{i:032x}-app.service-"
                          f"{i % 999_999:06d}")
             for i in range(first, first + count)]
    for path in paths:
        os.mkdir(path, mode)  # no bits the umask takes
    benchlib.make_files(root, [marker])
    while os.path.lexists(os.path.join(root, marker)):
        time.sleep(0.001)
    benchlib.wait_asleep(pid, settle=0.02)
    for path in paths:
        os.rmdir(path)
    benchlib.wait_asleep(pid, settle=0.02)


def main():
    args = benchlib.arguments(__doc__, directories=30_000, batch=500,
                              rounds=3)
    as_root = os.geteuid() == 0
    unprivileged = {}
    if as_root:
        unprivileged = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    mode = 0o700 if as_root else 0o000
    growths = []
    with benchlib.work_directory() as work:
        for round_ in range(args.rounds):
            root = os.path.join(work, f"root{round_}")
            os.mkdir(root)
            os.chmod(root, 0o755)
            if as_root:  # the tool deletes the markers
                os.chown(root, NOBODY, NOBODY)
            batches = range(0, args.directories, args.batch)
            markers = [f"met-{first}" for first in batches]
            process = benchlib.start(
                [args.reapit, root, "3600", "never", *markers], **unprivileged)
            try:
                benchlib.wait_asleep(process.pid)
                before = benchlib.resident_kib(process.pid)
                for first, marker in zip(batches, markers):
                    come_and_go(process.pid, root, first, args.batch, mode,
                                marker)
                after = benchlib.resident_kib(process.pid)
            finally:
                benchlib.stop(process)
            growths.append((before, after))

    print(f"private: {args.directories:,} private directories made and "
          f"removed in batches of {args.batch:,}, reapit run as "
          f"{'nobody' if as_root else 'this user'}; median of {args.rounds}")
    before = benchlib.median([b for b, _ in growths])
    after = benchlib.median([a for _, a in growths])
    per = (after - before) * 1024 / args.directories
    print(f"  resident before {before / 1024:.1f} MB, after "
          f"{after / 1024:.1f} MB: {per:.1f} B per directory come and gone")
    print("  target: flat (0 B per directory)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
