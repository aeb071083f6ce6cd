"""Owed: a chain of 1,500 directories where, while reapit is stopped, each
level gets a directory made and removed (bottom up) and then every level is
renamed, so that every level owes a listing; after SIGCONT, how long until
a file made at once in the root is deleted, against the same with nothing
done while stopped. The target: no more than a drain's share and a walk
of the chain (tens of milliseconds), the work of finding what is owed
counted in the share."""

import os
import resource
import signal
import sys
import time

import benchlib


def main():
    args = benchlib.arguments(__doc__, depth=1500, rounds=3)
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    if most < args.depth + 100:
        print(f"owed: needs {args.depth + 100} descriptors, may have {most}")
        return 0
    times = {"nothing owed": [], "every level owed": []}
    with benchlib.work_directory() as work:
        for round_ in range(args.rounds):
            for kind, results in times.items():
                root = os.path.join(work, f"root{round_}-{len(results)}-"
                                    f"{kind.split()[0]}")
                bottom = benchlib.make_chain(root, args.depth)
                os.close(bottom)
                # Each level's descriptor, reached while the names hold.
                levels = [os.open(root, os.O_PATH | os.O_DIRECTORY)]
                for _ in range(args.depth):
                    levels.append(os.open("a", os.O_PATH | os.O_DIRECTORY,
                                          dir_fd=levels[-1]))
                process = benchlib.start(
                    [args.reapit, root, "600", "late", "never"])
                try:
                    benchlib.wait_asleep(process.pid)
                    os.kill(process.pid, signal.SIGSTOP)
                    if kind == "every level owed":
                        for level in reversed(levels):
                            os.mkdir("x", dir_fd=level)
                            os.rmdir("x", dir_fd=level)
                        for level in levels[:-1]:
                            os.rename("a", "b", src_dir_fd=level,
                                      dst_dir_fd=level)
                    os.kill(process.pid, signal.SIGCONT)
                    late = os.path.join(root, "late")
                    benchlib.make_files(root, ["late"])
                    results.append(benchlib.seconds_until_gone(
                        late, time.perf_counter(), 120))
                finally:
                    benchlib.stop(process)
                    for level in levels:
                        os.close(level)

    print(f"owed: a chain of {args.depth:,}, reapit stopped while each level "
          f"is changed; median of {args.rounds}")
    for kind, results in times.items():
        print(f"  {kind:<18}{benchlib.median(results) * 1000:>9.1f} ms "
              "from creation to deletion")
    return 0


if __name__ == "__main__":
    sys.exit(main())
