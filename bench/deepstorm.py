"""Deep storm: how long past its 3 s limit a run lasts while a storm of
mkdir and rmdir goes on at the bottom of a chain of 2,000 directories that
stands beside 20,000 other directories, or at the bottoms of that chain and
a second one in turn (so that reaching one pushes the other's way out of
what is kept open), and with no storm; counted in walks,
one walk being the time reapit takes to arm on the same tree (from its start
until it blocks in its wait), measured in the same run. The target: every
run ends within its limit plus one walk. With --old BUILD, each kind of
run is made with that build too, turn and turn about."""

import os
import sys

import benchlib

# The bottom of the chain is reached through an inherited descriptor: its
# path may be too long to name.
STORM = """
import os, sys
bottoms = [int(fd) for fd in sys.argv[1:]]
while True:
    for bottom in bottoms:
        try:
            os.mkdir("s", dir_fd=bottom)
        except FileExistsError:  # left by a storm stopped before
            pass
    for bottom in bottoms:
        os.rmdir("s", dir_fd=bottom)
"""


def main():
    args = benchlib.arguments(__doc__, depth=2000, directories=20_000,
                              limit=3, rounds=3, old=None)
    with benchlib.work_directory() as work:
        root = os.path.join(work, "root")
        bottom = benchlib.make_chain(root, args.depth)
        second = benchlib.make_chain(os.path.join(root, "second"), args.depth)
        benchlib.make_tree(os.path.join(root, "wide"), args.directories)
        inodes = benchlib.directory_inodes(root)
        bottom_inode = os.fstat(bottom).st_ino
        walks, watched, bottom_watched = [], [], True
        for _ in range(args.rounds):
            seconds, seen = benchlib.arming(
                [args.reapit, root, "600", "never"], benchlib.watched_inodes)
            walks.append(seconds)
            watched.append(len(seen & inodes))
            bottom_watched &= bottom_inode in seen
        walk = benchlib.median(walks)
        storm = [sys.executable, "-c", STORM, str(bottom)]
        storms = storm + [str(second)]
        tools = {"": args.reapit}
        if args.old:
            tools[", old"] = os.path.abspath(args.old)
        runs = {}
        for changes, beside in (("none", None), ("storm", storm),
                                ("2 storms", storms)):
            # Turn and turn about with the old build, when given.
            for _ in range(args.rounds):
                for label, tool in tools.items():
                    runs.setdefault((args.limit, changes + label), []).append(
                        benchlib.run_to_end(
                            [tool, root, str(args.limit), "never"], beside,
                            pass_fds=(bottom, second)))
        os.close(bottom)
        os.close(second)

    print(f"deep storm: a chain of {args.depth:,} beside {args.directories:,}"
          f" directories, {len(inodes):,} in all; watched {min(watched):,}, "
          f"the bottom {'among them' if bottom_watched else 'NOT'}; one walk "
          f"(start to wait) {walk:.2f} s; {args.rounds} runs each")
    benchlib.print_overruns(runs, walk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
