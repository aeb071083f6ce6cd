"""Types a line into an interactive shell on a pseudo-terminal, as a user
would, tab completions included, and prints what the shell wrote back.

Usage: type_in_shell.py LINE SHELL [ARGUMENTS...]
The shell is started with its ARGUMENTS, which must set it up to print
READY once it waits for input and END once the line has run. Each tab in
LINE is sent on its own, once the shell has said all it has to say about
the keys before it. Fails if READY or END does not come in time.
"""

import os
import pty
import select
import sys
import time

BOUND_S = 30  # so that a shell that never answers cannot hang the test


def read_until(fd, seen, marker=None, quiet_s=0.3):
    """Reads into `seen` until `marker` has come (without one, until the
    shell has been quiet for `quiet_s`); returns False at the bound."""
    deadline = time.monotonic() + BOUND_S
    while time.monotonic() < deadline:
        if marker is not None and marker in seen:
            return True
        ready, _, _ = select.select([fd], [], [], quiet_s)
        if not ready:
            if marker is None:
                return True
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return False
        if not chunk:
            return False
        seen += chunk
    return False


def main():
    line, command = sys.argv[1], sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = bytearray()
    if not read_until(fd, seen, b"READY"):
        sys.exit("no READY from the shell: " + seen.decode(errors="replace"))
    read_until(fd, seen)
    for i, part in enumerate(line.split("\t")):
        os.write(fd, part.encode() + (b"\t" if i < line.count("\t") else b""))
        read_until(fd, seen)
    start = len(seen)
    os.write(fd, b"\r")
    ok = read_until(fd, seen, b"END")
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.stdout.write(seen.decode(errors="replace") if ok else "")
    if not ok:
        sys.exit("no END from the shell: " + seen[start:].decode(errors="replace"))


main()
