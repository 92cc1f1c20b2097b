#!/usr/bin/env python3
"""A man in the middle before a real PostgreSQL server.

    tls_relay.py CERT --certs DIR

with RELAY_UPSTREAM_PORT in the environment. Listens on 127.0.0.1 (a free
port), prints the port on a line of its own, and for every connection it
accepts: takes the client's SSLRequest and runs TLS with the certificate
CERT (and its key) from DIR, opens TLS of its own to the server on
127.0.0.1:RELAY_UPSTREAM_PORT without looking at its certificate, and from
then on copies the bytes both ways. A client that trusts CERT cannot tell it
from the server, unless channel binding ties its SCRAM exchange to the
certificate it saw: the server then finds another. Every session ends with a
line "end". Standard library only.
"""

import os
import select
import socket
import ssl
import struct
import sys

sys.dont_write_bytecode = True  # run from the source tree: leave nothing in it
import scripted  # noqa: E402
from scripted import say  # noqa: E402

LIFETIME = 60  # seconds: never outlives a test that forgot to stop it
SSL_REQUEST = struct.pack("!ii", 8, 80877103)
CERTS = ("server-ecdsa-sha512", "server-rsa-sha512", "server-ed25519")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def relay(conn, cert, certs):
    if recv_exact(conn, 8) != SSL_REQUEST:
        say("violation: the client did not ask for TLS")
        return
    conn.sendall(b"S")
    server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_side.load_cert_chain(os.path.join(certs, cert + ".crt"), os.path.join(certs, cert + ".key"))
    down = server_side.wrap_socket(conn, server_side=True)

    up = socket.create_connection(("127.0.0.1", int(os.environ["RELAY_UPSTREAM_PORT"])), timeout=LIFETIME)
    up.sendall(SSL_REQUEST)
    if recv_exact(up, 1) != b"S":
        say("violation: the server does not offer TLS")
        return
    client_side = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_side.check_hostname = False
    client_side.verify_mode = ssl.CERT_NONE
    up = client_side.wrap_socket(up, server_hostname="localhost")

    # One thread for both directions: an SSL object is never read and
    # written at once. Bytes TLS holds already are taken before waiting.
    peer = {down: up, up: down}
    while True:
        ready = [s for s in peer if s.pending()] or select.select(list(peer), [], [], LIFETIME)[0]
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            peer[s].sendall(data)


def serve(conn, cert, certs):
    try:
        relay(conn, cert, certs)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()
        say("end")


if __name__ == "__main__":
    sys.exit(scripted.run("tls_relay.py", {c: c for c in CERTS}, serve, LIFETIME))
