#!/usr/bin/env python3
"""Races the Linux watch of the built program on real files, as a hostile
user of the machine would: several processes exchange, rename, make,
remove and move out and back the directories of a tree while the program
walks it, walks forced often by overflowing its queue (the program stopped
while more than the queue holds is made, then continued) and by mounts
made and undone inside the tree. After each round the churn stops and the
program must watch every directory of the tree and nothing else (its
inotify fdinfo against a walk), and delete a file made in each directory
that a name given to it reaches.

Seeded: the same seed makes the same choices in each process, though what
they come to depends on how the processes interleave. Needs root (mounts
in a mount namespace of its own). A round that fails prints what differs
and leaves the program running for a look, with --keep.

    python3 tests/hostile/race.py --reapit build/native/reapit --seed 1 \\
        --fs tmpfs --rounds 20
"""

import argparse
import ctypes
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RENAME_EXCHANGE = 2
SYS_RENAMEAT2 = 316  # x86-64
libc = ctypes.CDLL(None, use_errno=True)

NAMES = ["a", "b", "c", "d"]
PROBE = "probe"


def renameat2(old, new, flags):
    result = libc.syscall(SYS_RENAMEAT2, -100, old.encode(), -100,
                          new.encode(), flags)
    return result == 0


def probe_names(depth, round_):
    """The names given to the program for the round `round_`: a file in each
    place a path of NAMES up to `depth` long reaches. A name is pending until
    deleted once, so each round has its own."""
    probe = f"{PROBE}{round_}"
    names, level = [probe], [""]
    for _ in range(depth):
        level = [p + n + "/" for p in level for n in NAMES]
        names += [p + probe for p in level]
    return names


def make_tree(root, depth):
    os.mkdir(root)
    level = [root]
    for _ in range(depth):
        below = []
        for parent in level:
            for name in NAMES:
                path = os.path.join(parent, name)
                os.mkdir(path)
                below.append(path)
        level = below


def make_wide(root, count):
    wide = os.path.join(root, "wide")
    os.mkdir(wide)
    for i in range(count):
        os.mkdir(os.path.join(wide, f"w{i}"))


def make_chain(root, depth):
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir("chain", dir_fd=fd)
    below = os.open("chain", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
    for _ in range(depth):
        os.mkdir("c", dir_fd=fd)
        below = os.open("c", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH = 0x100, 0x1000
STATX_BASIC_STATS, STATX_MNT_ID = 0x7FF, 0x1000


def statx(dir_fd, name):
    """(mount id, device, inode, is a directory) of `name` in `dir_fd`."""
    buffer = ctypes.create_string_buffer(256)
    if libc.statx(dir_fd, name.encode(), AT_SYMLINK_NOFOLLOW,
                  STATX_BASIC_STATS | STATX_MNT_ID, buffer) != 0:
        return None
    raw = buffer.raw
    mode = int.from_bytes(raw[28:30], "little")
    inode = int.from_bytes(raw[32:40], "little")
    major = int.from_bytes(raw[136:140], "little")
    minor = int.from_bytes(raw[140:144], "little")
    mount = int.from_bytes(raw[144:152], "little")
    return mount, os.makedev(major, minor), inode, (mode & 0o170000) == 0o40000


def mount_of(fd):
    buffer = ctypes.create_string_buffer(256)
    if libc.statx(fd, b"", AT_EMPTY_PATH, STATX_MNT_ID, buffer) != 0:
        return 0
    return int.from_bytes(buffer.raw[144:152], "little")


def directories(root):
    """Every directory below `root` (`root` first), with its (dev, ino) and
    a path, reached one name at a time from its parent's descriptor, so at
    any depth. A place is a directory in a mount, as in the stress test:
    one bound below itself is walked again through the binding, once, as
    what a mount covers may show through another."""
    found, seen = [], set()
    top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    info = os.fstat(top)
    seen.add((mount_of(top), info.st_dev, info.st_ino))
    found.append((info.st_dev, info.st_ino, root))
    # Each level open while its names are gone through: as many
    # descriptors as the tree is deep.
    stack = [(top, root, iter(sorted(os.listdir(top))))]
    while stack:
        fd, path, names = stack[-1]
        name = next(names, None)
        if name is None:
            os.close(fd)
            stack.pop()
            continue
        known = statx(fd, name)
        if known is None or not known[3] or known[:3] in seen:
            continue
        try:
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY |
                            os.O_NOFOLLOW, dir_fd=fd)
        except OSError:
            continue
        key = (mount_of(child), known[1], known[2])
        seen.add(key)
        seen.add(known[:3])
        found.append((known[1], known[2], path + "/" + name))
        try:
            below = sorted(os.listdir(child))
        except OSError:
            below = []
        stack.append((child, path + "/" + name, iter(below)))
    return found


def watched(pid):
    """What each inotify instance of `pid` watches, as (sdev, ino)."""
    instances = {}
    fdinfo = f"/proc/{pid}/fdinfo"
    for fd in os.listdir(fdinfo):
        try:
            with open(os.path.join(fdinfo, fd)) as info:
                lines = info.read().splitlines()
        except OSError:
            continue
        for line in lines:
            if not line.startswith("inotify wd:"):
                continue
            fields = dict(f.split(":", 1) for f in line.split()[1:]
                          if ":" in f)
            sdev = int(fields["sdev"], 16)
            dev = os.makedev(sdev >> 20, sdev & 0xFFFFF)
            instances.setdefault(int(fd), set()).add(
                (dev, int(fields["ino"], 16)))
    return instances


def tree_watches(pid, root, base):
    st, above = os.stat(root), os.stat(base)
    me, up = (st.st_dev, st.st_ino), (above.st_dev, above.st_ino)
    found = [w for w in watched(pid).values() if me in w and up not in w]
    return found[0] if len(found) == 1 else None


class Churn:
    """What one churning process does, its choices from its own seed."""

    def __init__(self, root, outside, seed, kinds, deadline, wide=0,
                 chain=0):
        self.root, self.outside, self.wide = root, outside, wide
        self.chain = chain
        self.rng = random.Random(seed)
        self.kinds = kinds
        self.deadline = deadline
        self.seed = seed

    def pick(self, top=None, keep_root=False):
        """A random directory of the tree, by a random walk down."""
        path = top or self.root
        while True:
            try:
                below = [n for n in os.listdir(path)
                         if n in NAMES or n.startswith("x")]
            except OSError:
                return path
            below = [n for n in below
                     if os.path.isdir(os.path.join(path, n))]
            if not below or (self.rng.random() < 0.3 and
                             (path != self.root or keep_root)):
                return path
            path = os.path.join(path, self.rng.choice(below))

    def one(self):
        kind = self.rng.choice(self.kinds)
        rng = self.rng
        try:
            if kind == "exchange":
                a, b = self.pick(), self.pick()
                if a != self.root and b != self.root:
                    renameat2(a, b, RENAME_EXCHANGE)
            elif kind == "exchange_wide":
                # Siblings of a directory long to list, so that a walk
                # lists and opens them while they are exchanged.
                wide = os.path.join(self.root, "wide")
                a, b = rng.sample(range(self.wide), 2)
                renameat2(f"{wide}/w{a}", f"{wide}/w{b}", RENAME_EXCHANGE)
            elif kind == "rename_wide":
                # Over an empty sibling, whose name is then made again.
                wide = os.path.join(self.root, "wide")
                a, b = rng.sample(range(self.wide), 2)
                os.rename(f"{wide}/w{a}", f"{wide}/w{b}")
                os.mkdir(f"{wide}/w{a}")
            elif kind == "away_wide":
                # The name left and taken again, by itself or another.
                wide = os.path.join(self.root, "wide")
                a, b = rng.sample(range(self.wide), 2)
                os.rename(f"{wide}/w{a}", f"{wide}/t{a}")
                if rng.random() < 0.5:
                    os.rename(f"{wide}/t{a}", f"{wide}/w{a}")
                else:
                    renameat2(f"{wide}/w{b}", f"{wide}/t{a}",
                              RENAME_EXCHANGE)
                    os.rename(f"{wide}/t{a}", f"{wide}/w{a}")
            elif kind == "across_wide":
                # Between the wide directory and another.
                wide = os.path.join(self.root, "wide")
                a = rng.randrange(self.wide)
                renameat2(f"{wide}/w{a}", self.pick(), RENAME_EXCHANGE)
            elif kind == "chain_deep":
                # Deep in the chain, past what a path reaches: its next
                # level away and back, or exchanged with a sibling made
                # for it, whose place the rest of the chain then takes.
                fd = os.open(os.path.join(self.root, "chain"), os.O_RDONLY)
                try:
                    for _ in range(rng.randrange(self.chain)):
                        below = os.open("c", os.O_RDONLY | os.O_DIRECTORY,
                                        dir_fd=fd)
                        os.close(fd)
                        fd = below
                    if rng.random() < 0.5:
                        os.rename("c", "t", src_dir_fd=fd, dst_dir_fd=fd)
                        os.rename("t", "c", src_dir_fd=fd, dst_dir_fd=fd)
                    else:
                        os.mkdir("s", dir_fd=fd)
                        libc.syscall(SYS_RENAMEAT2, fd, b"c", fd, b"s",
                                     RENAME_EXCHANGE)
                        libc.syscall(SYS_RENAMEAT2, fd, b"c", fd, b"s",
                                     RENAME_EXCHANGE)
                        os.rmdir("s", dir_fd=fd)
                finally:
                    os.close(fd)
            elif kind == "flap_move":
                # Kept out while it moves: closed, moved or exchanged, then
                # opened again at its new place, or its parent closed.
                a, b = self.pick(), self.pick()
                if a != self.root and b != self.root:
                    closed = a if rng.random() < 0.7 else os.path.dirname(a)
                    if closed == self.root:
                        closed = a  # see the root's own, in "chmod"
                    os.chmod(closed, rng.choice([0, 0o100, 0o300, 0o500]))
                    if rng.random() < 0.5:
                        renameat2(a, b, RENAME_EXCHANGE)
                        moved = b
                    else:
                        moved = os.path.join(os.path.dirname(b),
                                             rng.choice(NAMES))
                        os.rename(a, moved)
                    os.chmod(moved if closed == a else closed, 0o755)
            elif kind == "rename":
                a, b = self.pick(), self.pick(keep_root=True)
                if a != self.root:
                    target = os.path.join(b, rng.choice(NAMES + ["x1"]))
                    os.rename(a, target)  # over an empty one too
            elif kind == "swap_back":
                # Away and back at once: the name left and taken again.
                a = self.pick()
                if a != self.root:
                    side = a + ".t"
                    os.rename(a, side)
                    os.rename(side, a)
            elif kind == "out_in":
                a = self.pick()
                if a != self.root:
                    away = os.path.join(self.outside,
                                        f"o{self.seed}-{rng.randrange(99)}")
                    os.rename(a, away)
                    if rng.random() < 0.8:
                        os.rename(away, a)
            elif kind == "bring_in":
                for name in os.listdir(self.outside):
                    if name.startswith(f"o{self.seed}-"):
                        target = os.path.join(self.pick(keep_root=True),
                                              rng.choice(NAMES))
                        os.rename(os.path.join(self.outside, name), target)
                        break
            elif kind == "mkdir":
                os.mkdir(os.path.join(self.pick(keep_root=True),
                                      rng.choice(NAMES)))
            elif kind == "rmdir":
                a = self.pick()
                if a != self.root:
                    os.rmdir(a)
            elif kind == "chmod":
                # Not the root: one that refuses the program when the tree
                # is walked afresh ends the run, as an arming that fails
                # does (README, Limits).
                a = self.pick()
                if a == self.root:
                    return
                os.chmod(a, rng.choice([0, 0o100, 0o400, 0o500, 0o700]))
                time.sleep(rng.random() / 1000)
                os.chmod(a, 0o755)
        except OSError:
            pass

    def run(self, start=None, count=None):
        if start is not None:
            time.sleep(max(0.0, start - time.monotonic()))
        while count is None and time.monotonic() < self.deadline or (
                count is not None and count > 0):
            self.one()
            if count is not None:
                count -= 1


def churn_process(root, outside, seed, kinds, deadline, wide, start=None,
                  count=None, chain=0):
    pid = os.fork()
    if pid == 0:
        try:
            Churn(root, outside, seed, kinds, deadline, wide,
                  chain).run(start, count)
        finally:
            os._exit(0)
    return pid


def overflow(tool, root, count=9000):
    """Stops the program, makes more events than its queue holds, and
    continues it: its next arming finds the queue overflowed, and walks."""
    os.kill(tool.pid, signal.SIGSTOP)
    spam = os.path.join(root, "spam")
    for i in range(count):
        with open(f"{spam}{i}", "w"):
            pass
    for i in range(count):
        os.unlink(f"{spam}{i}")
    os.kill(tool.pid, signal.SIGCONT)


class Mounts:
    """Mounts made and undone inside the tree: each changes the mount table,
    and an unmount inside the tree has the watch walk afresh."""

    def __init__(self, rng, root, binds):
        self.rng, self.root, self.binds = rng, root, binds
        self.made = []

    def step(self, churn):
        if self.made and self.rng.random() < 0.5:
            point = self.made.pop(self.rng.randrange(len(self.made)))
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL,
                           check=False)
            return
        point = churn.pick()
        if point == self.root:
            return
        if self.binds and self.rng.random() < 0.6:
            source = churn.pick()
            command = ["mount", "--bind", source, point]
        else:
            command = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point]
        if subprocess.run(command, stderr=subprocess.DEVNULL,
                          check=False).returncode == 0:
            self.made.append(point)
            if command[1] == "-t":
                for name in NAMES[:2]:
                    try:
                        os.mkdir(os.path.join(point, name))
                    except OSError:
                        pass

    def undo(self):
        while self.made:
            subprocess.run(["umount", "-l", self.made.pop()],
                           stderr=subprocess.DEVNULL, check=False)


def restore(root, user):
    if user:
        subprocess.run(["chown", "-R", "nobody:nogroup", root],
                       stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["chmod", "-R", "u+rwx,go+rx", root],
                   stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["find", root, "-type", "d", "-exec", "chmod", "0755",
                    "{}", "+"], stderr=subprocess.DEVNULL, check=False)


def difference(tool, root, base):
    """What the program watches that the tree does not hold, and what the
    tree holds that it does not watch; None when it cannot tell."""
    tree = directories(root)
    watches = tree_watches(tool.pid, root, base)
    if watches is None:
        return None
    inodes = {(dev, ino) for dev, ino, _ in tree}
    missing = [(dev, ino, path) for dev, ino, path in tree
               if (dev, ino) not in watches]
    extra = sorted(watches - inodes)
    return missing, extra


def settle(tool, root, base, bound):
    """Waits, up to `bound` seconds, for the watches to match the tree;
    returns the last difference."""
    end = time.monotonic() + bound
    while True:
        diff = difference(tool, root, base)
        if diff is not None and not diff[0] and not diff[1]:
            return diff
        if time.monotonic() > end:
            return diff
        time.sleep(0.2)


def probe(root, depth, round_, bound):
    """Makes the file `probe` in each directory that a given name reaches;
    returns those not deleted within `bound` seconds."""
    late = []
    for name in probe_names(depth, round_):
        path = os.path.join(root, name)
        if not os.path.isdir(os.path.dirname(path)):
            continue
        try:
            with open(path, "w"):
                pass
        except OSError:
            continue
        end = time.monotonic() + bound
        while os.path.lexists(path) and time.monotonic() < end:
            time.sleep(0.002)
        if os.path.lexists(path):
            late.append(name)
            os.unlink(path)
    return late


def report(diff, late, base=None, tool=None):
    if tool is not None and tool.poll() is not None:
        tool.said.seek(0)
        said = tool.said.read().decode(errors="replace").splitlines()
        print(f"  the program ended, status {tool.returncode}, having said "
              f"{said[:3]}... ({len(said)} lines)")
    if base is not None:
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split()
                if fields[4].startswith(base):
                    print(f"  mount {fields[2]} {fields[3]} at {fields[4]}")
    if diff is None:
        print("  cannot tell the tree's instance")
    else:
        for dev, ino, path in diff[0][:20]:
            print(f"  not watched: {path} ({dev}:{ino})")
        for dev, ino in diff[1][:20]:
            print(f"  watched, not in the tree: {dev}:{ino}")
    for name in late:
        print(f"  not deleted: {name}")


def matches(diff, late):
    """Whether a round held: the watches are the tree's and every probe
    went."""
    return diff is not None and not diff[0] and not diff[1] and not late


def fail(diff, late, base, tool, keep):
    """Reports a round that did not hold, leaving the program running for a
    look first when `keep`."""
    report(diff, late, base, tool)
    if keep:
        print(f"  kept: program {tool.pid}, tree {os.path.join(base, 'root')}",
              flush=True)
        input("enter to end")


def set_up_fs(base, kind):
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs",
                        base], check=True)
    elif kind == "ext4-nofiletype":
        here = os.path.dirname(os.path.abspath(__file__))
        script = os.path.join(here, "..", "system", "without_entry_types.sh")
        subprocess.run(["bash", script, base], check=True)
    os.chmod(base, 0o755)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reapit", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fs", default="tmpfs",
                        choices=["tmpfs", "ext4-nofiletype", "none"])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--churn-seconds", type=float, default=3)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--kinds", default="exchange,rename,swap_back,out_in,"
                        "bring_in,mkdir,rmdir,chmod")
    parser.add_argument("--overflows", type=int, default=2,
                        help="queue overflows forced a round")
    parser.add_argument("--mounts", type=int, default=0,
                        help="mount steps a round")
    parser.add_argument("--binds", action="store_true")
    parser.add_argument("--depth", type=int, default=3)
    parser.add_argument("--wide", type=int, default=0,
                        help="siblings in a directory 'wide'")
    parser.add_argument("--chain", type=int, default=0,
                        help="levels of a chain 'chain/c/c/...'")
    parser.add_argument("--user", action="store_true",
                        help="run the program as nobody, the tree its own")
    parser.add_argument("--burst", type=int, default=0,
                        help="instead of churning for --churn-seconds, each "
                        "worker makes this many changes once a round, "
                        "starting up to --delay-ms after the program is "
                        "continued from an overflow, so that they race "
                        "with the walk it makes, and their events are "
                        "then drained")
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--probe-every", type=int, default=1)
    parser.add_argument("--strace", help="trace the program into this file")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    if os.environ.get("RACE_IN_NAMESPACE") != "1":
        os.environ["RACE_IN_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private",
                              sys.executable] + sys.argv)

    reapit = os.path.abspath(args.reapit)
    base = tempfile.mkdtemp(prefix="reapit-race-")
    os.chmod(base, 0o755)
    tool = None
    failures = 0
    try:
        if args.fs != "none":
            set_up_fs(base, args.fs)
        root, outside = os.path.join(base, "root"), os.path.join(base, "out")
        make_tree(root, args.depth)
        os.mkdir(outside)
        if args.wide:
            make_wide(root, args.wide)
        if args.chain:
            make_chain(root, args.chain)
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
        if args.user:
            subprocess.run(["chown", "-R", "nobody:nogroup", base],
                           check=True)
        command = [reapit, root, "3600"]
        for round_ in range(1, args.rounds + 1):
            command += probe_names(args.depth, round_)
        if args.user:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                       "--clear-groups"] + command
        if args.strace:
            command = ["strace", "-f", "-qq", "-o", args.strace] + command
        said = tempfile.TemporaryFile()
        tool = subprocess.Popen(command, stdout=said)
        tool.said = said
        rng = random.Random(args.seed)
        kinds = args.kinds.split(",")
        mounts = Mounts(rng, root, args.binds)
        diff = settle(tool, root, base, 60)
        print(f"race: seed {args.seed}, fs {args.fs}, base {base}, "
              f"start: {len(directories(root))} directories, "
              f"{'matches' if matches(diff, []) else diff}",
              flush=True)
        for round_ in range(1, args.rounds + 1):
            deadline = time.monotonic() + args.churn_seconds
            if args.burst:
                for _ in range(args.mounts):
                    mounts.step(Churn(root, outside, rng.random(), kinds,
                                      deadline, args.wide))
                overflow(tool, root)
                now = time.monotonic()
                workers = [churn_process(
                    root, outside, args.seed * 100000 + round_ * 10 + i,
                    kinds, deadline, args.wide,
                    now + rng.random() * args.delay_ms / 1000, args.burst,
                    args.chain)
                           for i in range(args.workers)]
                for pid in workers:
                    os.waitpid(pid, 0)
                restore(root, args.user)
                diff = settle(tool, root, base, 30)
                late = []
                if round_ % args.probe_every == 0:
                    late = probe(root, args.depth, round_, 10)
                ok = matches(diff, late)
                if not ok or round_ % 50 == 0:
                    print(f"round {round_}: {'ok' if ok else 'FAILED'}",
                          flush=True)
                if not ok:
                    failures += 1
                    fail(diff, late, base, tool, args.keep)
                    break
                continue
            workers = [churn_process(root, outside,
                                     args.seed * 1000 + round_ * 10 + i,
                                     kinds, deadline, args.wide)
                       for i in range(args.workers)]
            mount_churn = Churn(root, outside, args.seed * 1000 + round_,
                                kinds, deadline)
            steps = max(args.overflows, args.mounts)
            for step in range(steps):
                time.sleep(args.churn_seconds / (steps + 1))
                if step < args.overflows:
                    overflow(tool, root)
                if step < args.mounts:
                    mounts.step(mount_churn)
            for pid in workers:
                os.waitpid(pid, 0)
            mounts.undo()
            restore(root, args.user)
            diff = settle(tool, root, base, 30)
            late = probe(root, args.depth, round_, 10)
            count = len(directories(root))
            ok = matches(diff, late)
            print(f"round {round_}: {count} directories, "
                  f"{'ok' if ok else 'FAILED'}", flush=True)
            if not ok:
                failures += 1
                fail(diff, late, base, tool, args.keep)
                break
            if tool.poll() is not None:
                print(f"  the program ended: {tool.returncode}")
                failures += 1
                break
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait()
        subprocess.run(["umount", "-R", "-l", base], stderr=subprocess.DEVNULL,
                       check=False)
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
