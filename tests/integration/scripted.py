"""What the scripted servers (hostile_pg.py, hostile_mysql.py) share.

A script is started as "SCRIPT SCENARIO [--certs DIR]", prints the port it
listens on as its first line, then the lines its sessions report; each session
ends with a line "end". Standard library only.
"""

import socket
import sys
import threading
import time

out_lock = threading.Lock()


def say(line):
    """One report line; sessions run on threads of their own, lines never mix."""
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Gone(Exception):
    """The adapter closed the connection, or the scenario is over."""


def run(prog, scenarios, serve, lifetime):
    """Plays the scenario the command line names, giving `serve` each connection
    with the scenario and the certificate directory (or None); the exit status."""
    args = sys.argv[1:]
    certs = None
    if "--certs" in args:
        at = args.index("--certs")
        certs = args[at + 1]
        del args[at:at + 2]
    if len(args) != 1 or args[0] not in scenarios:
        sys.stderr.write(f"{prog}: unknown scenario {args!r}\n")
        return 2
    play = scenarios[args[0]]
    accept(lambda conn: serve(conn, play, certs), lifetime)
    return 0


def accept(serve, lifetime):
    """Listens on 127.0.0.1, says the port, and hands every connection to
    `serve` on a thread of its own until `lifetime` seconds have passed: a
    script never outlives a test that forgot to stop it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(1.0)
    say(str(listener.getsockname()[1]))
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(lifetime)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
