#!/usr/bin/env python3
"""Times one-row passes: N rounds, each running every client once in turn.

    small_passes.py N SPEC.json  ->  prints "name median_cpu_ms median_wall_ms passes" per client

SPEC is a list of {"name", "argv", "status"}: the command and the exit status it must end
with. Output goes to /dev/null; CPU is the child's user+sys from wait4 (microseconds),
wall a monotonic clock around fork and wait.
"""
import json
import os
import statistics
import sys
import time


def run(argv):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        err = os.open(os.environ.get("SMALL_STDERR", os.devnull), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(err, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), (usage.ru_utime + usage.ru_stime) * 1000, wall * 1000


def main():
    rounds = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        clients = json.load(f)
    cpu = {c["name"]: [] for c in clients}
    wall = {c["name"]: [] for c in clients}
    for _ in range(rounds):
        for c in clients:
            code, c_ms, w_ms = run(c["argv"])
            if code != c["status"]:
                sys.exit(f"bench: {c['name']} ended with status {code}, not {c['status']}")
            cpu[c["name"]].append(c_ms)
            wall[c["name"]].append(w_ms)
    for c in clients:
        n = c["name"]
        print(f"{n} {statistics.median(cpu[n]):.1f} {statistics.median(wall[n]):.1f} {rounds}")


if __name__ == "__main__":
    main()
