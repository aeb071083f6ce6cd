"""Depth: the time reapit takes to arm on a chain of 1,900 directories named
"a" with 20,000 directories at its bottom, on as many directories with no
chain (flat) and on 100,000 flat directories, each against the floor
(walk_floor.c: openat from the parent's descriptor, getdents64,
inotify_add_watch through /proc/self/fd/N, at most 64 descriptors held),
taking each tree one right after the other in an order that turns each
round, a ratio being the median of those within a round; and the system
calls each makes a directory, counted by strace in a run apart (target: 5,
the floor's). Arming is timed from the start of `reapit ROOT 600 never`
until it blocks in its wait, read in /proc/PID/wchan every millisecond:
finer than waiting for every watch in /proc/PID/fdinfo, each read of which
lists all of them and holds the instance's lock against the walk. Then a
2,000-level chain named "ab", its deepest paths past PATH_MAX, armed under
`ulimit -n 1024`: every directory must be watched. The targets: the deep
tree at most 1.3x the flat one; every tree at most 1.1x the floor. The CPU
time each has used by then (/proc/PID/schedstat) is shown beside, as it
varies less with the load of the machine. With --old BUILD, that build is
run too, turn and turn about, and compared with the floor the same way; so
are, with --static PROGRAM, the static program, which loads no C++ runtime
at its start, and with --twin FLOOR, a copy of the floor: what the machine
alone makes of a ratio whose two sides run the same code, the noise the 1.1
target is read against. With --pause SECONDS, each run is followed by that
pause."""

import os
import resource
import sys
import time

import benchlib


def tree_with_chain(root, depth, directories, name="a"):
    """Makes a chain of `depth` directories with `directories` at its bottom
    (one of them the bottom's child "t")."""
    bottom = benchlib.make_chain(root, depth, name)
    if directories:
        benchlib.make_tree("t", directories, dir_fd=bottom)
    os.close(bottom)


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def main():
    args = benchlib.arguments(__doc__, floor=None, depth=1900,
                              directories=20_000, wide=100_000,
                              limited=2000, rounds=7, old=None, static="",
                              twin="", pause=0.0)
    # A build of the tool waits on a name that never comes; a floor takes
    # the root alone.
    tool, floor = ["{}", "600", "never"], ["{}"]
    contenders = {"reapit": [args.reapit] + tool,
                  "floor": [args.floor] + floor}
    # Run beside the two, each compared with the floor as reapit is.
    others = {"old": ("old build", args.old, tool),
              "static": ("static program", args.static, tool),
              "twin": ("the floor's copy", args.twin, floor)}
    for name, (_, path, rest) in others.items():
        if path:
            contenders[name] = [os.path.abspath(path)] + rest
    deep = f"{args.depth:,} deep + {args.directories:,}"
    sizes = {deep: (args.depth, args.directories),
             "flat": (0, args.depth + args.directories),
             f"flat {args.wide:,}": (0, args.wide)}
    with benchlib.work_directory() as work:
        trees, inodes = {}, {}
        for label, (depth, directories) in sizes.items():
            trees[label] = os.path.join(work, f"tree{len(trees)}")
            tree_with_chain(trees[label], depth, directories)
            inodes[label] = benchlib.directory_inodes(trees[label])
        times = {(name, label): [] for name in contenders for label in trees}
        cpu = {key: [] for key in times}
        watched = {key: len(inodes[key[1]]) for key in times}
        # One round unrecorded warms the caches. This kind of machine has
        # spells of seconds in which every program runs a third slower, so
        # the programs take a tree one right after the other, in an order
        # that turns each round, and a ratio is taken within a round.
        names = list(contenders)
        for counted in range(-1, args.rounds):
            turn = counted % len(names)
            for label in trees:
                for name in names[turn:] + names[:turn]:
                    argv = [a.format(trees[label]) for a in contenders[name]]
                    seconds, (used, seen) = benchlib.arming(
                        argv, lambda pid: (benchlib.cpu_ns(pid) / 1e9,
                                           benchlib.watched_inodes(pid)))
                    # What the kernel does after an exit, let finish first.
                    time.sleep(args.pause)
                    if counted >= 0:
                        times[name, label].append(seconds)
                        cpu[name, label].append(used)
                    watched[name, label] = min(watched[name, label],
                                               len(seen & inodes[label]))

        # System calls a directory, counted by strace in a run apart.
        calls = {key: sum(benchlib.system_calls(
                     [a.format(trees[key[1]]) for a in contenders[key[0]]])
                     .values()) / len(inodes[key[1]]) for key in times
                 if key[0] in ("reapit", "floor")}

        limited = os.path.join(work, "limited")
        tree_with_chain(limited, args.limited, 0, "ab")
        whole = benchlib.directory_inodes(limited)
        under_limit = {}
        for name in ("reapit", "floor"):
            argv = contenders[name]
            try:
                _, seen = benchlib.arming(
                    [a.format(limited) for a in argv], benchlib.watched_inodes,
                    preexec_fn=few_descriptors)
                under_limit[name] = f"{len(seen & whole):,}"
            except RuntimeError as error:
                under_limit[name] = f"none ({error})"

    print(f"depth: time to arm, median of {args.rounds} interleaved runs, "
          f"and the median of the ratios within a round;\n"
          f"  flat has as many directories as the deep tree")
    print(f"  {'tree':<22}{'directories':>12}{'reapit':>10}{'floor':>10}"
          f"{'ratio':>8}  calls a directory  watched (reapit, floor)")
    medians = {key: benchlib.median(results) for key, results in times.items()}
    cpu_medians = {key: benchlib.median(used) for key, used in cpu.items()}

    def ratio(samples, one, other):
        """The median of one's samples over other's, round by round."""
        return benchlib.median([a / b for a, b in
                                zip(samples[one], samples[other])])

    for label in trees:
        reapit, floor = medians["reapit", label], medians["floor", label]
        print(f"  {label:<22}{len(inodes[label]):>12,}{reapit:>8.3f} s"
              f"{floor:>8.3f} s"
              f"{ratio(times, ('reapit', label), ('floor', label)):>8.2f}  "
              f"{calls['reapit', label]:>5.2f} {calls['floor', label]:>5.2f}"
              f" (target 5)  "
              f"{watched['reapit', label]:,}, {watched['floor', label]:,}")
    print("  target: a ratio of 1.1 or less in every row")
    print("  CPU time to the wait, median, and its ratio to the floor's:")
    for label in trees:
        print(f"  {label:<22}" + "".join(
            f"  {name} {cpu_medians[name, label]:.3f} s"
            f" ({ratio(cpu, (name, label), ('floor', label)):.2f})"
            for name in contenders))
    for name, (title, _, _) in others.items():
        if name not in contenders:
            continue
        print(f"  {title}, time to arm and its ratio to the floor's:")
        for label in trees:
            print(f"  {label:<22}{medians[name, label]:>8.3f} s"
                  f"{ratio(times, (name, label), ('floor', label)):>8.2f}")
    for name in ("reapit", "floor"):
        print(f"  {name}: deep / flat = "
              f"{ratio(times, (name, deep), (name, 'flat')):.2f}"
              + (" (target 1.3 or less)" if name == "reapit" else ""))
    print(f"  under ulimit -n 1024, a chain of {args.limited:,} "
          f"({len(whole):,} directories, deepest path "
          f"{len(limited) + 3 * args.limited:,} B), watched: reapit "
          f"{under_limit['reapit']}, floor {under_limit['floor']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
