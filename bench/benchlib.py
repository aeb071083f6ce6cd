"""What the benchmarks share: trees on disk, processes and their CPU time."""

import argparse
import contextlib
import os
import signal
import statistics
import subprocess
import tempfile
import time


def arguments(description, **defaults):
    """Parses --reapit, made absolute, and one option per default, typed
    like it: arguments(__doc__, runs=21) accepts --runs 15."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--reapit", required=True)
    for name, default in defaults.items():
        parser.add_argument("--" + name, default=default,
                            type=type(default) if default is not None else str)
    args = parser.parse_args()
    args.reapit = os.path.abspath(args.reapit)
    return args


@contextlib.contextmanager
def work_directory():
    """Yields a new directory anyone may enter, removed afterwards with
    `rm -rf`: Python's own removal recurses once a level and fails on a chain
    of 2,000."""
    work = tempfile.mkdtemp(prefix="reapit-bench-")
    os.chmod(work, 0o755)
    try:
        yield work
    finally:
        subprocess.run(["rm", "-rf", work], check=True)


def make_tree(root, directories, dir_fd=None):
    """Makes `root` (relative to `dir_fd` when given) and, below it, more
    directories up to `directories` in all, 100 to a parent, breadth first:
    10,000 makes three levels."""
    if dir_fd is None:
        os.makedirs(root)
    else:
        os.mkdir(root, dir_fd=dir_fd)
    parents, made = [root], 1
    while made < directories:
        parent = parents.pop(0)
        for i in range(min(100, directories - made)):
            path = os.path.join(parent, f"d{i}")
            os.mkdir(path, dir_fd=dir_fd)
            parents.append(path)
            made += 1


def make_chain(root, depth, name="a"):
    """Makes `root` and a chain of `depth` directories called `name` below
    it; returns a descriptor of the bottom one, as its path may be longer
    than the system takes."""
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd


def directory_inodes(root):
    """Returns the inodes of `root` and every directory below it, found by
    `find`, which reaches directories deeper than a path can name."""
    listed = subprocess.run(["find", root, "-type", "d", "-printf", "%i\\n"],
                            stdout=subprocess.PIPE, text=True, check=True)
    return {int(inode) for inode in listed.stdout.split()}


def watched_inodes(pid):
    """Returns the inodes process `pid` watches through inotify."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        with open(f"/proc/{pid}/fdinfo/{fd}") as info:
            for line in info:
                # "inotify wd:1 ino:a0001 sdev:800001 mask:..."
                if line.startswith("inotify wd:"):
                    inodes.add(int(line.split()[2][len("ino:"):], 16))
    return inodes


def children(pid):
    """Returns the processes that process `pid` started."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


def command_line(pid):
    """Returns the arguments process `pid` runs with; [] once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline") as arguments:
            return arguments.read().split("\0")[:-1]
    except OSError:
        return []


def system_calls(argv, timeout=600):
    """Runs argv under strace until it blocks in its wait for good; returns
    how many system calls it made by then, by name."""
    with tempfile.TemporaryDirectory() as scratch:
        summary = os.path.join(scratch, "summary")
        tracer = start(["strace", "-f", "-c", "-o", summary, "--"] + argv)
        child = None
        try:
            give_up = time.monotonic() + timeout
            # The program, once strace's child has become it.
            while child is None and time.monotonic() < give_up:
                child = next((pid for pid in children(tracer.pid)
                              if command_line(pid)[:1] == argv[:1]), None)
                time.sleep(0.01)
            wait_asleep(child, settle=0.2, timeout=timeout)
        finally:
            # strace writes its count once the program it runs has ended.
            if child:
                os.kill(child, signal.SIGKILL)
            tracer.wait()
        calls = {}
        with open(summary) as lines:
            for line in lines:
                fields = line.split()
                # "% time seconds usecs/call calls [errors] syscall"
                if len(fields) >= 5 and fields[3].isdigit() and \
                        fields[-1] != "total":
                    calls[fields[-1]] = int(fields[3])
        return calls


def make_files(directory, names):
    for name in names:
        os.close(os.open(os.path.join(directory, name),
                         os.O_CREAT | os.O_WRONLY, 0o644))


def state(pid):
    """Returns the scheduler state letter of process `pid`, or None."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def blocked_in(pid):
    """Returns the kernel function process `pid` sleeps in, or ""."""
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            return wchan.read()
    except OSError:
        return ""


def wait_asleep(pid, settle=0.05, timeout=120, blocked_in_call="poll",
                every=0.002):
    """Returns, once process `pid` has been asleep in `blocked_in_call` for
    `settle` seconds in a row (blocked in its wait, done with its start or
    with its last change), the monotonic time it was first seen so, looking
    every `every` seconds."""
    give_up = time.monotonic() + timeout
    asleep_since = None
    while time.monotonic() < give_up:
        now_state = state(pid)
        if now_state in (None, "Z"):
            raise RuntimeError(f"process {pid} ended before it waited")
        if now_state == "S" and blocked_in_call in blocked_in(pid):
            asleep_since = asleep_since or time.monotonic()
            if time.monotonic() - asleep_since >= settle:
                return asleep_since
        else:
            asleep_since = None
        time.sleep(every)
    raise RuntimeError(f"process {pid} never settled")


def arming(argv, inspect=None, **kwargs):
    """Starts argv; returns the seconds from its start until it blocked in
    its wait for good, to the millisecond, and what inspect(pid) returns
    then. Ends the process."""
    began = time.monotonic()
    process = start(argv, **kwargs)
    try:
        waiting = wait_asleep(process.pid, every=0.001, timeout=600)
        return waiting - began, inspect(process.pid) if inspect else None
    finally:
        stop(process)


def cpu_per_change(argv, changes, make_changes, **kwargs):
    """Starts argv and returns the CPU microseconds per change it spends, and
    how often it goes to sleep, while make_changes() makes `changes` changes
    from its first wait to its next."""
    process = start(argv, **kwargs)
    try:
        wait_asleep(process.pid)
        cpu, slept = cpu_ns(process.pid), sleeps(process.pid)
        make_changes()
        wait_asleep(process.pid)
        cpu = cpu_ns(process.pid) - cpu
        slept = sleeps(process.pid) - slept
    finally:
        stop(process)
    return cpu / 1000 / changes, slept


def run_to_end(argv, beside=None, **beside_kwargs):
    """Runs argv to its end, with the command `beside` running all the while
    when given; returns wall seconds and CPU seconds."""
    other = start(beside, **beside_kwargs) if beside else None
    try:
        began = time.monotonic()
        process = start(argv)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0
        return time.monotonic() - began, usage.ru_utime + usage.ru_stime
    finally:
        if other:
            stop(other)


def resident_kib(pid):
    """The resident memory of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def seconds_until_gone(path, since, limit):
    """Spins until nothing is at `path`; returns the seconds from `since`
    (a time.perf_counter() reading), failing after `limit` seconds."""
    while os.path.lexists(path):
        if time.perf_counter() - since > limit:
            raise RuntimeError(f"{path} never deleted")
    return time.perf_counter() - since


def cpu_ns(pid):
    """Returns the CPU time process `pid` has used so far, in nanoseconds."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0])


def sleeps(pid):
    """Returns how often process `pid` has gone to sleep of its own accord."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def start(argv, **kwargs):
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                            start_new_session=True, **kwargs)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
    process.wait()


def print_overruns(runs, walk):
    """Prints how far past its limit each kind of run ended, in seconds and
    in walks, from `runs`: {(limit, changes): [(wall, CPU seconds)...]}."""
    print(f"  {'limit':>5}  {'changes':<14}{'median end':>12}"
          f"{'latest end':>12}{'past limit':>12}{'in walks':>10}{'CPU':>9}")
    for (limit, changes), results in runs.items():
        ends = [end for end, _ in results]
        past = max(ends) - limit
        print(f"  {limit:>3} s  {changes:<14}{median(ends):>10.2f} s"
              f"{max(ends):>10.2f} s{past:>10.2f} s{past / walk:>10.2f}"
              f"{median([cpu for _, cpu in results]):>7.2f} s")
    print("  target: every run ends within its limit plus one walk")


def median(values):
    return statistics.median(values)


def quartiles(values):
    """Returns the 25th and 75th percentiles."""
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]
