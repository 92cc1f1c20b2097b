#!/usr/bin/env python3
"""A PostgreSQL server that plays one scripted scenario, well-behaved or not.

    hostile_pg.py SCENARIO [--certs DIR]

Listens on 127.0.0.1 (a free port), prints the port on a line of its own, then
plays SCENARIO on every connection it accepts until it is killed or its
lifetime runs out. Anything the adapter does that it must not do (a statement
after an error, a password in clear after SASL began, a wrong SCRAM proof) is
printed as a line "violation: ..." on standard output. Every session ends with
a line "fetches: N" (the fetch statements it received) and a line "end".

The adapter may keep up to AHEAD fetch statements in flight, so after the
fetch that ends the result (or that fails) up to AHEAD - 1 more may come: the
server answers them as PostgreSQL would (an empty batch) at the end of a
result, and takes them without answering after a failure. More than that is a
violation. Standard library only.
"""

import base64
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import time

sys.dont_write_bytecode = True  # run from the source tree: leave nothing in it
import scripted  # noqa: E402
from scripted import Gone, say  # noqa: E402

LIFETIME = 60  # seconds: never outlives a test that forgot to stop it
PASSWORD = None  # set from the environment; never printed
SHORT_LIMIT = 30000  # the length field of a short message may be at most this
LONG_OVER = 0x40000000 + 0x10000  # a server's message buffer holds less than 1 GiB
ROW_PAD = b"p" * 3000
AHEAD = 8  # the most fetch statements the adapter keeps in flight

# ---- messages ---------------------------------------------------------------

def i16(v):
    return struct.pack("!h", v)


def i32(v):
    return struct.pack("!i", v)


def cstr(s):
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def msg(t, body=b""):
    return t + i32(len(body) + 4) + body


def header(t, length):
    """A message header whose length field says `length`, whatever follows."""
    return t + struct.pack("!I", length & 0xFFFFFFFF)


def auth(code, data=b""):
    return msg(b"R", i32(code) + data)


def param(name, value):
    return msg(b"S", cstr(name) + cstr(value))


def ready(status=b"I"):
    return msg(b"Z", status)


def complete(tag):
    return msg(b"C", cstr(tag))


def fields(code, message, severity="ERROR"):
    return (b"S" + cstr(severity) + b"V" + cstr(severity) + b"C" + cstr(code) + b"M" + cstr(message) + b"\0")


def error(code="XX000", message="scripted failure", severity="ERROR"):
    return msg(b"E", fields(code, message, severity))


def notice(message="scripted notice"):
    return msg(b"N", fields("00000", message, "NOTICE"))


def row_description(names, formats=None):
    """Text columns, unless `formats` gives each column's format code."""
    body = i16(len(names))
    for k, n in enumerate(names):
        body += cstr(n) + i32(0) + i16(0) + i32(25) + i16(-1) + i32(-1) + i16(formats[k] if formats else 0)
    return msg(b"T", body)


def data_row(values):
    body = i16(len(values))
    for v in values:
        if v is None:
            body += i32(-1)
        else:
            v = v.encode() if isinstance(v, str) else v
            body += i32(len(v)) + v
    return msg(b"D", body)


COLUMNS = ["address", "text"]


def rows(n, start=1):
    return b"".join(data_row([f"a{k}", "body"]) for k in range(start, start + n))


def fetch_answer(n, start=1):
    return row_description(COLUMNS) + rows(n, start) + complete(f"FETCH {n}") + ready(b"T")


BEGIN_OK = complete("BEGIN") + ready(b"T")
DECLARE_OK = complete("DECLARE CURSOR") + ready(b"T")
CLOSE_OK = complete("CLOSE CURSOR") + complete("COMMIT") + ready(b"I")


# ---- one session ------------------------------------------------------------

class Session:
    def __init__(self, sock, certs):
        self.sock = sock
        self.certs = certs
        self.buf = b""
        self.user = ""
        self.tls = False
        self.fetches = 0

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Gone()
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def packet(self):
        """An untyped start-up packet: its code and the rest."""
        (length,) = struct.unpack("!i", self.recv_exact(4))
        body = self.recv_exact(length - 4)
        return struct.unpack("!i", body[:4])[0], body[4:]

    def message(self):
        t = self.recv_exact(1)
        (length,) = struct.unpack("!i", self.recv_exact(4))
        return t, self.recv_exact(length - 4)

    def greet(self, ssl_answer=b"N"):
        """Takes the SSLRequest, if any, and the start-up packet."""
        code, body = self.packet()
        if code == 80877103:
            self.send(ssl_answer)
            if ssl_answer == b"S":
                self.start_tls()
            code, body = self.packet()
        if code != 196608:
            say(f"violation: start-up packet with protocol {code}")
            raise Gone()
        parts = body.split(b"\0")
        params = dict(zip(parts[0::2], parts[1::2]))
        self.user = params.get(b"user", b"").decode()
        if params.get(b"client_encoding") != b"UTF8":
            say("violation: the start-up packet does not ask for client_encoding UTF8")

    def start_tls(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.certs, "server-rsa.crt"), os.path.join(self.certs, "server-rsa.key"))
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.tls = True

    def password(self):
        t, body = self.message()
        if t != b"p":
            say(f"violation: {t!r} where a password was expected")
            raise Gone()
        return body.rstrip(b"\0").decode(errors="replace")

    def query(self, prefix):
        """Reads the next statement; it must start with `prefix`."""
        t, body = self.message()
        if t == b"X":
            raise Gone()
        text = body.rstrip(b"\0").decode(errors="replace")
        if t != b"Q" or not text.startswith(prefix):
            say(f"violation: expected {prefix!r}, got {t!r} {text[:60]!r}")
            raise Gone()
        return text

    def end(self):
        """After a failure: the fetches already in flight, then goodbye, and nothing else."""
        extra = 0
        while True:
            try:
                t, body = self.message()
            except (Gone, OSError):
                return
            if t == b"Q" and body.startswith(b"fetch 1000 from morvek_rows\0") and extra < AHEAD - 1:
                extra += 1
                self.fetches += 1
                continue
            if t != b"X":
                say(f"violation: {t!r} {body[:60]!r} after the session failed")
            return

    def stall(self):
        """Says nothing more, until the adapter goes away."""
        while self.sock.recv(65536):
            pass
        raise Gone()

    def close(self):
        # The end of the stream, and only then the socket: a socket closed
        # with fetches unread would reset the connection instead.
        try:
            self.sock.shutdown(socket.SHUT_WR)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()
        raise Gone()

    def reset(self):
        raw = self.sock.unwrap() if self.tls else self.sock
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
        raise Gone()

    # -- authentication --

    def trust(self):
        self.send(auth(0))

    def cleartext(self):
        self.send(auth(3))
        if self.password() != PASSWORD:
            say("violation: wrong cleartext password")
        self.send(auth(0))

    def md5(self):
        salt = os.urandom(4)
        self.send(auth(5, salt))
        inner = hashlib.md5((PASSWORD + self.user).encode()).hexdigest()
        expected = "md5" + hashlib.md5(inner.encode() + salt).hexdigest()
        if self.password() != expected:
            say("violation: wrong md5 answer")
        self.send(auth(0))

    def scram(self, iterations="4096", extra="", final=None, ok_before_final=False, then_cleartext=False,
              request_length=None):
        """SCRAM-SHA-256, bound to the certificate when the adapter asks. With
        `request_length`, the request's list ends in a mechanism of no use
        that makes its length field that long."""
        mechanisms = (["SCRAM-SHA-256-PLUS"] if self.tls else []) + ["SCRAM-SHA-256"]
        listed = b"".join(cstr(m) for m in mechanisms)
        if request_length is not None:
            listed += cstr("X" * (request_length - 4 - 4 - len(listed) - 2))
        self.send(auth(10, listed + b"\0"))
        t, body = self.message()
        mechanism, _, rest = body.partition(b"\0")
        (n,) = struct.unpack("!i", rest[:4])
        client_first = rest[4:4 + n].decode()
        gs2, _, bare = client_first.partition(",,")
        gs2 += ",,"
        if then_cleartext:
            self.send(auth(3))
            self.end_after_refusal("a cleartext request after SASL")
        client_nonce = bare.split("r=", 1)[1]
        nonce = client_nonce + base64.b64encode(os.urandom(18)).decode()
        salt = os.urandom(16)
        server_first = f"r={nonce},s={base64.b64encode(salt).decode()},i={iterations}{extra}"
        self.send(auth(11, server_first.encode()))
        t, body = self.message()
        if t != b"p":
            raise Gone()
        client_final = body.decode()
        without_proof, _, proof = client_final.rpartition(",p=")
        binding = gs2.encode()
        if mechanism == b"SCRAM-SHA-256-PLUS":
            with open(os.path.join(self.certs, "server-rsa.crt")) as f:
                binding += hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).digest()
        if without_proof != f"c={base64.b64encode(binding).decode()},r={nonce}":
            say("violation: client-final-message with the wrong channel binding or nonce")
        salted = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt, int(iterations))
        client_key = hmac.digest(salted, b"Client Key", "sha256")
        stored_key = hashlib.sha256(client_key).digest()
        auth_message = f"{bare},{server_first},{without_proof}".encode()
        signature = hmac.digest(stored_key, auth_message, "sha256")
        recovered = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
        if hashlib.sha256(recovered).digest() != stored_key:
            say("violation: wrong SCRAM proof")
        if ok_before_final:
            self.send(auth(0))
            return
        server_key = hmac.digest(salted, b"Server Key", "sha256")
        server_signature = hmac.digest(server_key, auth_message, "sha256")
        if final is None:
            final = "v=" + base64.b64encode(server_signature).decode()
        self.send(auth(12, final.encode()) + auth(0))

    def end_after_refusal(self, what):
        try:
            t, body = self.message()
        except (Gone, OSError):
            raise Gone()
        if t == b"p":
            say(f"violation: a password message after {what}")
        raise Gone()

    def ready(self, encoding="UTF8", extra=b""):
        self.send(param("server_version", "16.0") + param("server_encoding", encoding) +
                  param("client_encoding", encoding) + param("DateStyle", "ISO, MDY") + extra +
                  msg(b"K", i32(4242) + i32(99)) + ready())

    def begin_and_declare(self):
        self.query("begin read only")
        self.send(BEGIN_OK)
        self.query("declare morvek_rows no scroll cursor for ")
        self.send(DECLARE_OK)

    def fetch(self):
        self.query("fetch 1000 from morvek_rows")
        self.fetches += 1

    def finish(self, after_end=None):
        """The fetches still in flight at the end of the result, then the close."""
        after_end = after_end or fetch_answer(0)
        extra = 0
        while True:
            text = self.query("")
            if text == "close morvek_rows; commit":
                self.send(CLOSE_OK)
                self.end()
                return
            if text != "fetch 1000 from morvek_rows" or extra == AHEAD - 1:
                break
            extra += 1
            self.fetches += 1
            self.send(after_end)
        say(f"violation: {text[:60]!r} where the close was expected")
        raise Gone()


def well_behaved(method="trust", batches=(1,), ssl_answer=b"N", columns=None, values=None):
    def play(s):
        s.greet(ssl_answer)
        getattr(s, method)()
        s.ready()
        s.begin_and_declare()
        start = 1
        for n in batches:
            s.fetch()
            if columns is None:
                s.send(fetch_answer(n, start))
            else:
                s.send(row_description(columns) + b"".join(data_row(values) for _ in range(n)) +
                       complete(f"FETCH {n}") + ready(b"T"))
            start += n
        s.finish()
    return play


# ---- the grid: every stage of a session, every way a message can be wrong ----

def until(s, stage):
    """Plays a good session up to `stage`, where the scripted fault goes in."""
    s.greet()
    if stage == "auth":
        return
    s.cleartext()
    if stage == "ready":
        return
    s.ready()
    s.query("begin read only")
    if stage == "begin":
        return
    s.send(BEGIN_OK)
    s.query("declare morvek_rows no scroll cursor for ")
    if stage == "declare":
        return
    s.send(DECLARE_OK)
    s.fetch()
    if stage == "fetch":
        return
    s.send(fetch_answer(2))
    s.query("close morvek_rows; commit")


# The message type each stage's fault is dressed as: one the adapter expects there.
SHORT_TYPE = {"auth": b"R", "ready": b"S", "begin": b"C", "declare": b"C", "fetch": b"D", "close": b"C"}
# A short type that is well-formed but over the limit, so only the limit refuses it.
OVER_SHORT = {
    "auth": lambda n: msg(b"R", i32(10) + cstr("SCRAM-SHA-256") + b"x" * (n - 4 - 4 - 14 - 2) + b"\0\0"),
    "ready": lambda n: msg(b"S", cstr("application_name") + cstr("x" * (n - 4 - 17 - 1))),
    "begin": lambda n: msg(b"Z", b"T" + b"\0" * (n - 5)),
    "declare": lambda n: msg(b"C", cstr("DECLARE CURSOR") + b"\0" * (n - 4 - 15)),
    "fetch": lambda n: msg(b"S", cstr("application_name") + cstr("x" * (n - 4 - 17 - 1))),
    "close": lambda n: msg(b"Z", b"I" + b"\0" * (n - 5)),
}
LONG_TYPE = {"auth": b"E", "ready": b"N", "begin": b"N", "declare": b"E", "fetch": b"D", "close": b"N"}


def before_fault(stage):
    # Inside a fetch answer the fault follows a description and some rows.
    return row_description(COLUMNS) + rows(3) if stage == "fetch" else b""


def grid_scenario(stage, fault):
    t = SHORT_TYPE[stage]
    payloads = {
        "len0": (header(t, 0), "close"),
        "len3": (header(t, 3), "close"),
        "negative": (header(t, -16), "close"),
        "huge": (header(t, 0x7FFFFFFF), "close"),
        "over_short": (OVER_SHORT[stage](SHORT_LIMIT + 1), "close"),
        "over_long": (header(LONG_TYPE[stage], LONG_OVER), "close"),
        "truncated_close": (header(t, 104) + b"\0" * 10, "close"),
        "truncated_reset": (header(t, 104) + b"\0" * 10, "reset"),
        "unknown_type": (msg(b"Y", b"\0\0\0\0"), "end"),
        "error": (error() + (b"" if stage in ("auth", "ready") else ready(b"E")), "end"),
    }
    payload, then = payloads[fault]

    def play(s):
        until(s, stage)
        s.send(before_fault(stage) + payload)
        getattr(s, then)()
    return play


STAGES = ["auth", "ready", "begin", "declare", "fetch", "close"]
FAULTS = ["len0", "len3", "negative", "huge", "over_short", "over_long", "truncated_close", "truncated_reset",
          "unknown_type", "error"]


# ---- the named scenarios ----------------------------------------------------

def close_at_once(s):
    s.close()


def ssl_garbage(s):
    s.packet()
    s.send(b"X")
    s.end()


def stall_before_startup(s):
    s.packet()
    s.stall()


def tls_stall(s):
    s.packet()
    s.send(b"S")
    s.start_tls()
    s.stall()


def short_at_limit(s):
    # A ParameterStatus whose length field is exactly the limit is still fine.
    s.greet()
    s.trust()
    s.ready(extra=msg(b"S", cstr("application_name") + cstr("x" * (SHORT_LIMIT - 4 - 17 - 1))))
    s.begin_and_declare()
    s.fetch()
    s.send(fetch_answer(1))
    s.finish()


def error_after_rows(s):
    until(s, "fetch")
    s.send(row_description(COLUMNS) + rows(5) + error() + ready(b"E"))
    s.end()


def second_batch(fault):
    def play(s):
        until(s, "fetch")
        s.send(fetch_answer(1000))
        s.fetch()
        s.send(row_description(COLUMNS) + rows(5, 1001) + fault)
        if fault.endswith(ready(b"E")):
            s.end()
        else:
            s.close()
    return play


def second_fetch_stalls(s):
    """A full batch, then no answer: the adapter waits with its session ready."""
    until(s, "fetch")
    s.send(fetch_answer(1000))
    s.fetch()
    s.stall()


def starting_up(s):
    s.greet()
    s.send(error("57P03", "the database system is starting up", "FATAL"))
    s.close()


def scram_variant(**kw):
    def play(s):
        s.greet()
        s.scram(**kw)
        s.end()
    return play


def extra_after_iterations(s):
    # Plays on as a good server would: only the adapter may refuse.
    s.greet()
    s.scram(extra=",x=extension")
    s.ready()
    s.begin_and_declare()
    s.fetch()
    s.send(fetch_answer(1))
    s.finish()


def auth_method(code):
    def play(s):
        s.greet()
        s.send(auth(code))
        s.end()
    return play


def rows_over_batch(s):
    until(s, "fetch")
    s.send(fetch_answer(1001))
    s.fetch()
    s.send(fetch_answer(0))
    s.finish()


def endless(unit, units, tail, refetch):
    """A fetch answer of `units` copies of `unit` between its description and `tail`."""
    def play(s):
        until(s, "fetch")
        s.send(row_description(COLUMNS + ["pad"]))
        chunk = unit * max(1, (1 << 20) // len(unit))
        sent = 0
        while sent < units:
            s.send(chunk)
            sent += (1 << 20) // len(unit)
        s.send(tail)
        if refetch:
            s.fetch()
            s.send(fetch_answer(0))
        s.finish()
    return play


def slow_batches(full, last, ends=True, pause=0.05):
    """`full` batches of 1000 rows, each answered `pause` seconds after its
    fetch came, so the adapter waits for every one and sends more ahead; then
    `last` (the answer to the next fetch) ends the pass, as the end of the
    result (`ends`) or as a failure. The answers to any fetches after the end
    carry rows that must never be mapped."""
    def play(s):
        until(s, "fetch")
        for k in range(full):
            if k > 0:
                s.fetch()
            time.sleep(pause)
            s.send(fetch_answer(1000, 1 + 1000 * k))
        s.fetch()
        time.sleep(pause)
        s.send(last)
        if ends:
            s.finish(after_end=fetch_answer(1000, 900001))
        else:
            s.end()
    return play


def answers_ahead(batches):
    """Answers `batches` full fetches at once, before the adapter asked for
    them: far more than it may hold, so only a reader that takes bytes as it
    needs them stays small."""
    def play(s):
        until(s, "fetch")
        batch = (row_description(["address", "text", "deleted"]) +
                 data_row(["a", ROW_PAD, "t"]) * 1000 + complete("FETCH 1000") + ready(b"T"))
        for _ in range(batches):
            s.send(batch)
        s.send(fetch_answer(0))
        for _ in range(batches):
            s.fetch()
        s.finish()
    return play


ENDLESS_BYTES = 300 << 20
ROW = data_row(["a", "body", ROW_PAD])
NOTICE = notice("n" * 3000)


def of_length(make, length):
    """The message make(text) builds, `text` as long as makes its length field `length`."""
    return make("x" * (length - (len(make("")) - 1)))


def startup_error(length):
    def play(s):
        s.greet()
        s.send(of_length(lambda text: error("28000", text, "FATAL"), length))
        s.close()
    return play


def one_row_after(authenticate):
    """A session that authenticates as `authenticate` says, then reads one row."""
    def play(s):
        s.greet()
        authenticate(s)
        s.ready()
        s.begin_and_declare()
        s.fetch()
        s.send(fetch_answer(1))
        s.finish()
    return play


def startup_notice(length):
    def authenticate(s):
        s.send(of_length(notice, length))
        s.trust()
    return one_row_after(authenticate)


def startup_sasl_request(length):
    return one_row_after(lambda s: s.scram(request_length=length))


def binary_column(s):
    # An int4 in binary where the text of a number was asked for.
    until(s, "fetch")
    s.send(row_description(["address", "text", "n"], [0, 0, 1]) + data_row(["a1", "body", i32(42)]) +
           complete("FETCH 1") + ready(b"T"))
    s.end()


def encoding_change(s):
    until(s, "fetch")
    s.send(row_description(COLUMNS) + param("client_encoding", "LATIN1") + rows(2) + complete("FETCH 2") +
           ready(b"T"))
    s.end()


SCENARIOS = {
    "good_trust": well_behaved("trust"),
    "good_cleartext": well_behaved("cleartext"),
    "good_md5": well_behaved("md5"),
    "good_scram": well_behaved("scram"),
    "good_scram_tls": well_behaved("scram", ssl_answer=b"S"),
    "good_2500_rows": well_behaved("scram", batches=(1000, 1000, 500)),
    "good_2000_rows": well_behaved("md5", batches=(1000, 1000, 0)),
    "ssl_refused_then_plain": well_behaved("cleartext"),
    "close_at_once": close_at_once,
    "ssl_garbage": ssl_garbage,
    "stall_before_startup": stall_before_startup,
    "stall_before_startup_timeout": stall_before_startup,
    "tls_stall": tls_stall,
    "short_at_limit": short_at_limit,
    "fetch_error_after_rows": error_after_rows,
    "second_fetch_truncated": second_batch(header(b"D", 104) + b"\0" * 10),
    "second_fetch_error_after_rows": second_batch(error() + ready(b"E")),
    "second_fetch_datestyle_change": second_batch(param("DateStyle", "SQL, DMY") + rows(2, 1006) +
                                                  complete("FETCH 7") + ready(b"T")),
    "second_fetch_stalls": second_fetch_stalls,
    "starting_up_then_second_host": starting_up,
    "cleartext_after_sasl": scram_variant(then_cleartext=True),
    "ok_before_server_final": scram_variant(ok_before_final=True),
    "wrong_server_proof": scram_variant(final="v=" + base64.b64encode(b"\0" * 32).decode()),
    "scram_iterations_zero": scram_variant(iterations="0"),
    "scram_iterations_negative": scram_variant(iterations="-1"),
    "scram_iterations_huge": scram_variant(iterations="2147483647"),
    "scram_extra_after_iterations": extra_after_iterations,
    "auth_method_gss": auth_method(7),
    "auth_method_unknown": auth_method(99),
    "rows_over_batch": rows_over_batch,
    "endless_rows": endless(ROW, ENDLESS_BYTES // len(ROW), complete("FETCH 1") + ready(b"T"), True),
    "endless_notices": endless(NOTICE, ENDLESS_BYTES // len(NOTICE),
                               data_row(["a1", "body", "p"]) + complete("FETCH 1") + ready(b"T"), False),
    "bad_utf8_value": well_behaved(columns=["address", "text"], values=["a1", b"bad \xff\xfe text"]),
    "bad_utf8_column_name": well_behaved(columns=["address", "text", b"col\xff"], values=["a1", "body", "v"]),
    "bad_utf8_address": well_behaved(columns=["address", "text"], values=[b"doc\x80", "body"]),
    "bad_utf8_cursor": well_behaved(columns=["address", "text", "k"], values=["a1", "body", b"k\x80"]),
    "forged_line_column_name": well_behaved(columns=["address", "text", "x\nadapter-sql: forged line"],
                                            values=["a1", "body", "v"]),
    "client_encoding_change": encoding_change,
    "binary_column": binary_column,
    "startup_error_at_limit": startup_error(30000),
    "startup_error_over_limit": startup_error(30001),
    "startup_notice_at_limit": startup_notice(30000),
    "startup_notice_over_limit": startup_notice(30001),
    "startup_sasl_request_at_limit": startup_sasl_request(2000),
    "startup_sasl_request_over_limit": startup_sasl_request(2001),
    "deep_then_short": slow_batches(10, fetch_answer(5, 10001)),
    "deep_then_error": slow_batches(6, row_description(COLUMNS) + rows(5, 6001) + error() + ready(b"E"), False),
    "deep_then_mapping_error": slow_batches(3, row_description(COLUMNS) + rows(9, 3001) + data_row([None, "body"]) +
                                            rows(990, 3011) + complete("FETCH 1000") + ready(b"T"), False),
    "answers_ahead": answers_ahead(100),
}
for _stage in STAGES:
    for _fault in FAULTS:
        SCENARIOS[f"{_stage}_{_fault}"] = grid_scenario(_stage, _fault)


def serve(conn, play, certs):
    s = Session(conn, certs)
    try:
        play(s)
    except (Gone, OSError, ssl.SSLError):
        pass
    finally:
        try:
            s.sock.close()
        except OSError:
            pass
        say(f"fetches: {s.fetches}")
        say("end")


def main():
    global PASSWORD
    PASSWORD = os.environ.get("HOSTILE_PG_PASSWORD", "")
    return scripted.run("hostile_pg.py", SCENARIOS, serve, LIFETIME)


if __name__ == "__main__":
    sys.exit(main())
