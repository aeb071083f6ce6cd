"""Memory: the resident memory of a waiting reapit per watched directory, in
a tree just below a short path and in the same tree below a path of about
3.6 KB, beside `inotifywait -m -r` watching the same trees and `find`
listing them. Prints resident MB and bytes per directory over each tool's
own figure on a one-directory tree."""

import os
import subprocess
import sys
import tempfile

import benchlib


def reapit_kib(reapit, root):
    process = benchlib.start([reapit, root, "3600", "never"])
    try:
        benchlib.wait_asleep(process.pid)
        return benchlib.resident_kib(process.pid)
    finally:
        benchlib.stop(process)


def inotifywait_kib(root):
    # It says on standard error when every watch is in place.
    process = subprocess.Popen(["inotifywait", "-m", "-r", root],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        for line in process.stderr:
            if "Watches established" in line:
                return benchlib.resident_kib(process.pid)
            if "Failed" in line or "Couldn't" in line:
                raise RuntimeError(f"inotifywait: {line.strip()}")
        raise RuntimeError("inotifywait ended before it watched")
    finally:
        benchlib.stop(process)


def find_kib(root, report):
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, "find", root],
                   stdout=subprocess.DEVNULL, check=True)
    with open(report) as figure:
        return int(figure.read().split()[-1])


def deep_parent(work, length):
    """Makes and returns a directory whose path is about `length` bytes."""
    path = os.path.join(work, "deep")
    while len(path) < length:
        path = os.path.join(path, "p" * min(200, length - len(path)))
    os.makedirs(path)
    return path


def main():
    args = benchlib.arguments(__doc__, directories=20_000, depth_bytes=3600,
                              rounds=3)
    has_peer = subprocess.run(["sh", "-c", "command -v inotifywait"],
                              stdout=subprocess.DEVNULL).returncode == 0
    with tempfile.TemporaryDirectory(prefix="reapit-bench-") as work:
        parents = {"short path": os.path.join(work, "shallow"),
                   f"{args.depth_bytes} B path": deep_parent(
                       work, args.depth_bytes)}
        os.makedirs(parents["short path"])
        trees = {}
        for label, parent in parents.items():
            trees[label, 1] = os.path.join(parent, "one")
            trees[label, args.directories] = os.path.join(parent, "tree")
            benchlib.make_tree(trees[label, 1], 1)
            benchlib.make_tree(trees[label, args.directories],
                               args.directories)
        report = os.path.join(work, "time")
        tools = {"reapit": lambda root: reapit_kib(args.reapit, root),
                 "find": lambda root: find_kib(root, report)}
        if has_peer:
            tools["inotifywait -r"] = inotifywait_kib
        figures = {}
        for tool, measure in tools.items():
            for key, root in trees.items():
                figures[tool, key] = benchlib.median(
                    [measure(root) for _ in range(args.rounds)])

    longest = max(len(root) for root in trees.values())
    print(f"memory: resident while watching (find: peak), {args.directories:,}"
          f" directories; deepest path {longest} bytes; median of "
          f"{args.rounds}")
    print(f"  {'tool':<16}{'below':<14}{'resident':>10}{'per directory':>16}")
    for tool in tools:
        for label in parents:
            many = figures[tool, (label, args.directories)]
            one = figures[tool, (label, 1)]
            per = (many - one) * 1024 / (args.directories - 1)
            print(f"  {tool:<16}{label:<14}{many / 1024:>7.1f} MB"
                  f"{per:>12.0f} B")
    if not has_peer:
        print("  (no inotifywait here: install inotify-tools for the peer)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
