"""Reaction: from a file's creation to its deletion, for reapit, for the
floor (one inotify watch that unlinks at its first event) and for the usual
shell answers, in interleaved runs, three rounds of them. Prints medians,
ratios to the floor and their spread over the rounds; then the system calls
of one wake, from the end of the wait to the end of the process, of reapit
and of the floor, each traced by strace."""

import collections
import os
import re
import subprocess
import sys
import tempfile

import benchlib

# The calls a waiting process sleeps in.
WAITS = ("poll", "ppoll", "epoll_wait", "epoll_pwait", "select", "pselect6")
CALL = re.compile(r"^(\w+)\(")


def contenders(args, directory):
    target = os.path.join(directory, "late")
    return {
        "floor": [args.floor, directory, "late"],
        "reapit": [args.reapit, directory, "600", "late"],
        "inotifywait -r loop": [
            "sh", "-c",
            'until rm "$1/late" 2>/dev/null; do inotifywait -qq -r "$1"; done',
            "sh", directory],
        "rm every 0.1 s": [
            "sh", "-c", 'until rm "$1" 2>/dev/null; do sleep 0.1; done',
            "sh", target],
    }


def one_round(args, directory, commands):
    """Returns each contender's reaction times in microseconds, `args.runs`
    of them, interleaved."""
    names = list(commands)
    times = {name: [] for name in names}
    for run in range(args.runs):
        # A different order each run, so that no contender always follows
        # the same one.
        shift = run % len(names)
        for name in names[shift:] + names[:shift]:
            out = subprocess.run(
                [args.reaction, directory, "late", *commands[name]],
                check=True, capture_output=True, text=True).stdout
            times[name].append(float(out))
    return times


def wake_calls(argv, directory, blocked_in_call):
    """Runs argv under strace until it has deleted `directory`/late, made
    once it sleeps in `blocked_in_call`; returns its system calls after the
    wait that the file's creation ended, by name."""
    with tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        tracer = benchlib.start(["strace", "-o", trace, "--"] + argv)
        try:
            child = None
            while child is None:
                child = next((pid for pid in benchlib.children(tracer.pid)
                              if benchlib.command_line(pid)[:1] == argv[:1]),
                             None)
            benchlib.wait_asleep(child, settle=0.2,
                                 blocked_in_call=blocked_in_call)
            benchlib.make_files(directory, ["late"])
            tracer.wait(timeout=60)
        finally:
            benchlib.stop(tracer)
        with open(trace) as lines:
            calls = [m.group(1) for m in map(CALL.match, lines) if m]
    # The wait that the creation ended is the last one; a program that
    # sleeps in no such call sleeps in its first read after its last watch.
    waits = [at for at, name in enumerate(calls) if name in WAITS]
    watched = len(calls) - calls[::-1].index("inotify_add_watch")
    ended = waits[-1] if waits else calls.index("read", watched)
    return collections.Counter(calls[ended + 1:])


def main():
    args = benchlib.arguments(__doc__, floor="", reaction="", runs=21,
                              rounds=3)

    with tempfile.TemporaryDirectory(prefix="reapit-bench-") as work:
        directory = os.path.join(work, "d")
        os.mkdir(directory)
        commands = contenders(args, directory)
        rounds = [one_round(args, directory, commands)
                  for _ in range(args.rounds)]
        wakes = {"reapit": wake_calls(commands["reapit"], directory, "poll"),
                 "floor": wake_calls(commands["floor"], directory,
                                     "")}

    print(f"reaction: creation to deletion, median of {args.runs} runs "
          f"each, interleaved; {args.rounds} rounds")
    print(f"  {'contender':<22}{'median':>12}{'quartiles':>22}"
          f"{'x floor':>10}{'rounds x floor':>22}")
    ratios = {}
    for name in commands:
        every = [time for times in rounds for time in times[name]]
        low, high = benchlib.quartiles(every)
        mid = benchlib.median(every)
        ratios[name] = sorted(benchlib.median(times[name]) /
                              benchlib.median(times["floor"])
                              for times in rounds)
        floor = benchlib.median([t for r in rounds for t in r["floor"]])
        spread = " ".join(f"{ratio:.2f}" for ratio in ratios[name])
        print(f"  {name:<22}{mid:>9.0f} us{low:>10.0f} - {high:>6.0f} us"
              f"{mid / floor:>9.2f}x{spread:>22}")
    print(f"  reapit / floor, median of the rounds = "
          f"{benchlib.median(ratios['reapit']):.2f} (target 1.30 or less)")
    print("  system calls of one wake, from the end of the wait to the exit:")
    for name, calls in wakes.items():
        listed = ", ".join(f"{call} {count}" for call, count in
                           sorted(calls.items()))
        print(f"  {name:<10}{sum(calls.values()):>4}: {listed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
