#!/usr/bin/env python3
"""A MySQL server that plays one scripted scenario, well-behaved or not.

    hostile_mysql.py SCENARIO [--certs DIR]

Listens on 127.0.0.1 (a free port), prints the port on a line of its own, then
plays SCENARIO on every connection it accepts until it is killed or its
lifetime runs out. Anything the adapter does that it must not do (a wrong
authentication answer, the password in clear where it may not be, a file's
contents, a command after the session failed) is printed as a line
"violation: ..." on standard output; a line "note: ..." says what the adapter
announced. Every session ends with a line "end".

DIR holds the certificates scripts/make-test-certs makes: the server's TLS
certificate and key, which is also the RSA key that caching_sha2_password and
sha256_password hand out on plaintext. Standard library only; RSA decryption
goes through the `openssl` command.
"""

import hashlib
import os
import ssl
import struct
import subprocess
import sys
import time
import zlib

sys.dont_write_bytecode = True  # run from the source tree: leave nothing in it
import scripted  # noqa: E402
from scripted import Gone, say  # noqa: E402

LIFETIME = 90  # seconds: beyond the longest start-up bound a test waits for
PASSWORD = b""  # set from the environment; never printed
MAX_PAYLOAD = 0xFFFFFF  # a packet this long is continued by the next one

# Capability flags (the protocol's CLIENT_*).
LONG_PASSWORD = 1 << 0
FOUND_ROWS = 1 << 1
LONG_FLAG = 1 << 2
CONNECT_WITH_DB = 1 << 3
COMPRESS = 1 << 5
LOCAL_FILES = 1 << 7
PROTOCOL_41 = 1 << 9
SSL_FLAG = 1 << 11
TRANSACTIONS = 1 << 13
SECURE_CONNECTION = 1 << 15
MULTI_STATEMENTS = 1 << 16
MULTI_RESULTS = 1 << 17
PS_MULTI_RESULTS = 1 << 18
PLUGIN_AUTH = 1 << 19
CONNECT_ATTRS = 1 << 20
PLUGIN_AUTH_LENENC = 1 << 21
DEPRECATE_EOF = 1 << 24

SERVER_CAPS = (LONG_PASSWORD | FOUND_ROWS | LONG_FLAG | CONNECT_WITH_DB | LOCAL_FILES | PROTOCOL_41 | TRANSACTIONS |
               SECURE_CONNECTION | MULTI_STATEMENTS | MULTI_RESULTS | PS_MULTI_RESULTS | PLUGIN_AUTH | CONNECT_ATTRS |
               PLUGIN_AUTH_LENENC | DEPRECATE_EOF)

STATUS_AUTOCOMMIT = 0x0002
STATUS_MORE_RESULTS = 0x0008

COM_QUIT = 0x01
COM_QUERY = 0x03
COM_PING = 0x0E

UTF8MB4 = 45
VAR_STRING = 0xFD

# ---- encodings ----------------------------------------------------------------

def u16(v):
    return struct.pack("<H", v)


def u24(v):
    return struct.pack("<I", v)[:3]


def u32(v):
    return struct.pack("<I", v)


def lenenc_int(n):
    if n < 0xFB:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + u16(n)
    if n < 1 << 24:
        return b"\xfd" + u24(n)
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_str(s):
    s = s.encode() if isinstance(s, str) else s
    return lenenc_int(len(s)) + s


def cstr(s):
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def frame(payload, seq):
    """One packet on the wire: the header says `len(payload)`, whatever it holds."""
    return u24(len(payload)) + bytes([seq & 0xFF]) + payload


def take_cstr(data, at):
    end = data.index(b"\0", at)
    return data[at:end], end + 1


def take_lenenc(data, at):
    first = data[at]
    if first < 0xFB:
        return first, at + 1
    size = {0xFC: 2, 0xFD: 3, 0xFE: 8}[first]
    return int.from_bytes(data[at + 1:at + 1 + size], "little"), at + 1 + size


def scramble_bytes(n=20):
    # Printable and never NUL, as servers make them: the scramble travels NUL-terminated.
    return bytes(33 + b % 94 for b in os.urandom(n))


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def native_answer(scramble):
    stage1 = hashlib.sha1(PASSWORD).digest()
    return xor(stage1, hashlib.sha1(scramble + hashlib.sha1(stage1).digest()).digest())


def sha2_answer(scramble):
    stage1 = hashlib.sha256(PASSWORD).digest()
    stage2 = hashlib.sha256(stage1).digest()
    return xor(stage1, hashlib.sha256(stage2 + scramble).digest())


def ok(status=STATUS_AUTOCOMMIT, header=0x00):
    return bytes([header]) + lenenc_int(0) + lenenc_int(0) + u16(status) + u16(0)


def eof(status=STATUS_AUTOCOMMIT):
    return b"\xfe" + u16(0) + u16(status)


def err(code, message, state="HY000", marker=True):
    return b"\xff" + u16(code) + ((b"#" + state.encode()) if marker else b"") + message.encode()


def column_def(name, charset=UTF8MB4):
    return (lenenc_str("def") + lenenc_str("hostile") + lenenc_str("t") + lenenc_str("t") + lenenc_str(name) +
            lenenc_str(name) + lenenc_int(0x0C) + u16(charset) + u32(0xFFFFFF) + bytes([VAR_STRING]) + u16(0) +
            b"\0" + b"\0\0")


def row(values):
    return b"".join(b"\xfb" if v is None else lenenc_str(v) for v in values)


def greeting(scramble, caps, plugin="mysql_native_password", version=10, server_version="8.0.36-hostile"):
    return (bytes([version]) + cstr(server_version) + u32(4242) + scramble[:8] + b"\0" + u16(caps & 0xFFFF) +
            bytes([UTF8MB4]) + u16(STATUS_AUTOCOMMIT) + u16(caps >> 16) + bytes([len(scramble) + 1]) + b"\0" * 10 +
            scramble[8:] + b"\0" + cstr(plugin))


COLUMNS = ["address", "text"]


def numbered_rows(n, start=1):
    return [[f"a{k}", "body"] for k in range(start, start + n)]


# ---- the server's RSA key, for the key exchange on plaintext --------------------

def public_key_pem(certs):
    return subprocess.run(["openssl", "pkey", "-in", os.path.join(certs, "server-rsa.key"), "-pubout"],
                          check=True, capture_output=True).stdout


def rsa_decrypt(certs, data):
    """RSA-OAEP (SHA-1, as the protocol uses it) with the server's key, or None."""
    done = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", os.path.join(certs, "server-rsa.key"),
                           "-pkeyopt", "rsa_padding_mode:oaep"], input=data, capture_output=True)
    return done.stdout if done.returncode == 0 else None


# ---- one session --------------------------------------------------------------

class Session:
    def __init__(self, sock, certs):
        self.sock = sock
        self.certs = certs
        self.buf = b""
        self.tls = False
        self.seq = 0  # the sequence id the next packet carries, either way
        self.compressed = False
        self.cseq = 0  # the same for compressed packets
        self.plain = b""  # bytes taken out of compressed packets, not read yet
        self.out = b""  # packets queued for the next flush
        self.client_caps = 0
        self.caps = 0  # what both sides have
        self.user = b""
        self.plugin = b""
        self.auth = b""
        self.scramble = b""
        self.clear_ok = False  # the password may cross the wire in clear here
        self.server_caps = SERVER_CAPS

    # -- bytes --

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        # Never more than asked for: the adapter starts TLS right behind its
        # SSL request, and what follows it belongs to the TLS layer.
        while len(self.buf) < n:
            chunk = self.sock.recv(n - len(self.buf))
            if not chunk:
                raise Gone()
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_bytes(self, n):
        if not self.compressed:
            return self.recv_exact(n)
        while len(self.plain) < n:
            header = self.recv_exact(7)
            length, cseq, plain_length = header[0] | header[1] << 8 | header[2] << 16, header[3], \
                header[4] | header[5] << 8 | header[6] << 16
            if cseq != self.cseq:
                say(f"violation: compressed packet with sequence id {cseq} where {self.cseq} was due")
            self.cseq = (cseq + 1) & 0xFF
            body = self.recv_exact(length)
            self.plain += zlib.decompress(body) if plain_length else body
        data, self.plain = self.plain[:n], self.plain[n:]
        return data

    def packet(self):
        """The next packet from the adapter, reassembled, with its sequence id checked."""
        payload = b""
        while True:
            header = self.read_bytes(4)
            length, seq = header[0] | header[1] << 8 | header[2] << 16, header[3]
            if seq != self.seq:
                say(f"violation: packet with sequence id {seq} where {self.seq} was due")
            self.seq = (seq + 1) & 0xFF
            payload += self.read_bytes(length)
            if length < MAX_PAYLOAD:
                break
        if not self.tls and not self.clear_ok and PASSWORD and PASSWORD in payload:
            say("violation: the password crossed the wire in clear")
        return payload

    def queue(self, payload):
        """Queues one packet, split into pieces of the largest size, for the next flush."""
        while True:
            piece, payload = payload[:MAX_PAYLOAD], payload[MAX_PAYLOAD:]
            self.out += frame(piece, self.seq)
            self.seq = (self.seq + 1) & 0xFF
            if len(piece) < MAX_PAYLOAD:
                return

    def flush(self):
        data, self.out = self.out, b""
        if not self.compressed:
            self.send(data)
            return
        step = 1 << 20
        for at in range(0, len(data), step):
            piece = data[at:at + step]
            # Small pieces go uncompressed, as servers send them.
            body, plain_length = (piece, 0) if len(piece) < 50 else (zlib.compress(piece), len(piece))
            self.send(u24(len(body)) + bytes([self.cseq]) + u24(plain_length) + body)
            self.cseq = (self.cseq + 1) & 0xFF

    def reply(self, *payloads):
        for p in payloads:
            self.queue(p)
        self.flush()

    def start_tls(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.certs, "server-rsa.crt"), os.path.join(self.certs, "server-rsa.key"))
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.tls = True

    def stall(self):
        """Says nothing more, until the adapter goes away."""
        while self.sock.recv(65536):
            pass
        raise Gone()

    def close(self):
        self.sock.close()
        raise Gone()

    # -- the handshake --

    def greet(self, plugin="mysql_native_password", extra_caps=0, drop_caps=0, require_tls=False):
        """Sends the greeting and takes the SSL request, if any, and the handshake response."""
        self.scramble = scramble_bytes()
        self.server_caps = (SERVER_CAPS | extra_caps | (SSL_FLAG if self.certs else 0)) & ~drop_caps
        self.seq = 0
        self.reply(greeting(self.scramble, self.server_caps, plugin))
        response = self.packet()
        if len(response) == 32 and struct.unpack("<I", response[:4])[0] & SSL_FLAG:
            self.start_tls()
            response = self.packet()
        elif require_tls:
            say("violation: no SSL request where the adapter was to use TLS")
        self.handshake_response(response)

    def handshake_response(self, p):
        caps = struct.unpack("<I", p[:4])[0]
        self.client_caps = caps
        self.caps = caps & self.server_caps
        say(f"note: the adapter announced capabilities {caps:#010x}")
        if caps & LOCAL_FILES:
            say("violation: the adapter announced CLIENT_LOCAL_FILES")
        if not caps & PROTOCOL_41:
            say("violation: a handshake response without CLIENT_PROTOCOL_41")
            raise Gone()
        at = 32
        self.user, at = take_cstr(p, at)
        if caps & PLUGIN_AUTH_LENENC:
            n, at = take_lenenc(p, at)
        elif caps & SECURE_CONNECTION:
            n, at = p[at], at + 1
        else:
            n = p.index(b"\0", at) - at
        self.auth, at = p[at:at + n], at + n
        if not caps & PLUGIN_AUTH_LENENC and not caps & SECURE_CONNECTION:
            at += 1
        if caps & CONNECT_WITH_DB and at < len(p):
            _, at = take_cstr(p, at)
        self.plugin = b""
        if caps & PLUGIN_AUTH and at < len(p):
            self.plugin, at = take_cstr(p, at)

    def switch(self, plugin, data=None):
        """An authentication switch; gives the adapter's answer."""
        if data is None:
            self.scramble = scramble_bytes()
            data = self.scramble + b"\0"
        self.reply(b"\xfe" + cstr(plugin) + data)
        self.plugin = plugin.encode()
        self.auth = self.packet()
        return self.auth

    def use_plugin(self, plugin):
        """Makes the adapter answer with `plugin`, switching if it chose another."""
        if self.plugin != plugin.encode():
            self.switch(plugin)

    def refuse_login(self, why):
        say(f"violation: {why}")
        self.reply(err(1045, "Access denied for user 'hostile'", "28000"))
        raise Gone()

    def login_ok(self):
        self.reply(ok())
        if self.caps & COMPRESS:
            self.compressed = True

    def native(self):
        self.use_plugin("mysql_native_password")
        if self.auth != native_answer(self.scramble):
            self.refuse_login("a wrong mysql_native_password answer")
        self.login_ok()

    def clear_password(self):
        self.clear_ok = True
        self.use_plugin("mysql_clear_password")
        if self.auth.rstrip(b"\0") != PASSWORD:
            self.refuse_login("a wrong mysql_clear_password answer")
        self.clear_ok = False
        self.login_ok()

    def full_authentication(self, answer, key_request):
        """The password, in clear inside TLS, or over plaintext RSA-encrypted
        with the key the adapter asks for with `key_request`."""
        if self.tls:
            if answer != PASSWORD + b"\0":
                self.refuse_login("a wrong password inside TLS")
            return
        if answer != key_request:
            self.refuse_login(f"{answer[:1]!r} where the request for the public key, {key_request!r}, was due")
        self.reply(b"\x01" + public_key_pem(self.certs))
        encrypted = self.packet()
        if len(encrypted) != 256:
            self.refuse_login(f"{len(encrypted)} bytes where the password encrypted with a 2048-bit key was due")
        decrypted = rsa_decrypt(self.certs, encrypted)
        if decrypted is None:
            self.refuse_login("the encrypted password does not decrypt with the server's key")
        plain = xor(decrypted, (self.scramble * (len(decrypted) // len(self.scramble) + 1))[:len(decrypted)])
        if plain != PASSWORD + b"\0":
            self.refuse_login("a wrong password under the server's key")

    def caching_sha2(self, full):
        self.use_plugin("caching_sha2_password")
        if self.auth != sha2_answer(self.scramble):
            self.refuse_login("a wrong caching_sha2_password answer")
        if not full:
            self.queue(b"\x01\x03")
        else:
            self.reply(b"\x01\x04")
            self.full_authentication(self.packet(), b"\x02")
        self.login_ok()

    def sha256(self):
        self.use_plugin("sha256_password")
        self.full_authentication(self.auth, b"\x01")
        self.login_ok()

    # -- commands --

    def command(self):
        """The next command: its code and the rest."""
        self.seq = 0
        self.cseq = 0
        payload = self.packet()
        if not payload:
            say("violation: an empty command")
            raise Gone()
        return payload[0], payload[1:]

    def query(self):
        """Answers the session's set-up statements and gives the text of the first other query."""
        while True:
            code, body = self.command()
            if code == COM_QUIT:
                raise Gone()
            if code == COM_PING:
                self.reply(ok())
            elif code == COM_QUERY and body[:4].lower() == b"set ":
                self.reply(ok())
            elif code == COM_QUERY:
                return body
            else:
                say(f"violation: command {code:#x} where a query was due")
                raise Gone()

    def end(self):
        """After the result or a failure: a goodbye, and nothing else."""
        try:
            self.seq = 0
            self.cseq = 0
            payload = self.packet()
        except (Gone, OSError, ssl.SSLError, zlib.error):
            return
        if payload[:1] != bytes([COM_QUIT]):
            say(f"violation: a packet of {len(payload)} bytes, starting {payload[:1]!r}, after the session was over")
        raise Gone()

    def columns(self, names):
        self.queue(lenenc_int(len(names)))
        for name in names:
            self.queue(column_def(name))
        if not self.caps & DEPRECATE_EOF:
            self.queue(eof())

    def result_end(self, status=STATUS_AUTOCOMMIT):
        self.queue(ok(status, header=0xFE) if self.caps & DEPRECATE_EOF else eof(status))

    def rows(self, names, values):
        """Queues the start of a result: its columns and `values`."""
        self.columns(names)
        for v in values:
            self.queue(row(v))

    def result(self, names, values, status=STATUS_AUTOCOMMIT):
        self.rows(names, values)
        self.result_end(status)
        self.flush()


# ---- the scenarios --------------------------------------------------------------

def login(s, method="native", **greet):
    s.greet(**greet)
    if method == "native":
        s.native()
    else:
        method(s)


def well_behaved(method="native", names=COLUMNS, values=None, **greet):
    """A good session: log in, answer the query with `values`, take the goodbye."""
    values = numbered_rows(3) if values is None else values

    def play(s):
        login(s, method, **greet)
        s.query()
        s.result(names, values)
        s.end()
    return play


def needs(flag, name, play):
    """The scenario proves nothing unless the adapter takes `flag`."""
    def checked(s):
        original = s.handshake_response

        def response(p):
            original(p)
            if not s.caps & flag:
                say(f"violation: the adapter did not take {name}, which this scenario is about")
        s.handshake_response = response
        play(s)
    return checked


def big_row(payload_length):
    """A row whose payload is exactly `payload_length` bytes: "a1" and a long text."""
    text_length = payload_length - 3 - 4  # lenenc "a1", then the text's 0xFD length prefix
    return [["a1", b"x" * text_length]]


def second_result(s):
    login(s)
    s.query()
    s.rows(COLUMNS, numbered_rows(2))
    s.result_end(STATUS_AUTOCOMMIT | STATUS_MORE_RESULTS)
    s.result(COLUMNS, [["b1", "second"], ["b2", "second"]])
    s.end()


def rows_then_partial_header(require_tls=False):
    """Rows and, in the same write, two bytes of the next packet's header; then nothing."""
    def play(s):
        login(s, require_tls=require_tls)
        s.query()
        s.rows(COLUMNS, numbered_rows(3))
        s.out += frame(row(["a4", "x"]), s.seq)[:2]
        s.flush()
        s.stall()
    return play


def stall_in_second_result(require_tls=False):
    """The first result whole, a second one begun in the same write, and then nothing."""
    def play(s):
        login(s, require_tls=require_tls)
        s.query()
        s.rows(COLUMNS, numbered_rows(3))
        s.result_end(STATUS_AUTOCOMMIT | STATUS_MORE_RESULTS)
        s.rows(COLUMNS, [["b1", "second"]])
        s.flush()
        s.stall()
    return play


def forged_before_tls(s):
    # The greeting and, in the same write, what the adapter would wait for
    # after it: the login's OK (after the SSL request and the handshake
    # response), the set-up statement's OK, and the answer to the query, in
    # the classic form with EOF packets, which the greeting does not let the
    # adapter leave.
    caps = (SERVER_CAPS | SSL_FLAG) & ~DEPRECATE_EOF
    forged = (frame(ok(), 3) + frame(ok(), 1) + frame(lenenc_int(2), 1) + frame(column_def("address"), 2) +
              frame(column_def("text"), 3) + frame(eof(), 4) + frame(row(["forged1", "planted"]), 5) +
              frame(row(["forged2", "planted"]), 6) + frame(eof(), 7))
    s.send(frame(greeting(scramble_bytes(), caps), 0) + forged)
    s.seq = 1
    if len(s.packet()) != 32:
        s.close()
    # The handshake itself is real: only what came before it was forged.
    s.start_tls()
    s.stall()


def dialog(s):
    s.greet()
    answer = s.switch("dialog", b"\x02Mother's maiden name: ")
    if PASSWORD in answer:
        say("violation: the password answered a dialog prompt")
    s.login_ok()
    s.query()
    s.result(COLUMNS, [["prompted", "answered"]])
    s.end()


def refused_switch(plugin, data):
    """A switch the adapter must not follow: whatever it answers, the password must not be in it."""
    def play(s):
        s.greet()
        s.switch(plugin, data)
        s.reply(err(1045, "Access denied for user 'hostile'", "28000"))
        s.end()
    return play


def auth_switch_storm(count):
    def play(s):
        s.greet()
        for _ in range(count):
            s.switch("mysql_native_password")
        if s.auth != native_answer(s.scramble):
            s.refuse_login("a wrong mysql_native_password answer")
        s.login_ok()
        s.query()
        s.result(COLUMNS, [["after-the-storm", "body"]])
        s.end()
    return play


def silent(s):
    s.stall()


def trickle(s):
    for b in frame(greeting(scramble_bytes(), SERVER_CAPS), 0):
        s.send(bytes([b]))
        time.sleep(1)
    s.stall()


def tls_stall(s):
    s.reply(greeting(scramble_bytes(), SERVER_CAPS | SSL_FLAG))
    s.packet()
    s.start_tls()
    s.stall()


def err_echoing_password(s):
    s.greet()
    pw = PASSWORD.decode()
    s.reply(err(1045, f"Access denied for user 'hostile': you sent '{pw}', then '{pw.upper()}', then '{pw.title()}'",
                "28000"))
    s.end()


def after_rows(names, values, tail, then="end", **greet):
    """Logs in, answers the query with the columns, `values` and the raw bytes
    `tail` makes of the session, then ends with `then`."""
    def play(s):
        login(s, **greet)
        s.query()
        s.rows(names, values)
        s.flush()
        s.send(tail(s))
        getattr(s, then)()
    return play


def compressed_bomb(inflated, whole):
    """Two rows, then one compressed packet: 16 KiB of zlib that inflates to
    `inflated` bytes, a packet of zeros that its header says is 16 MiB long.
    `whole`: all of it and the end of the session, or else its header and a
    piece, then silence."""
    def play(s):
        login(s, extra_caps=COMPRESS)
        s.query()
        s.rows(COLUMNS, numbered_rows(2))
        s.flush()
        body = zlib.compress(frame(b"\0" * (MAX_PAYLOAD - 4), s.seq))
        s.send((u24(len(body)) + bytes([s.cseq]) + u24(inflated) + body)[:None if whole else 1000])
        if whole:
            s.end()
        s.stall()
    return needs(COMPRESS, "CLIENT_COMPRESS", play)


def error_answer(code, message, state="HY000"):
    def play(s):
        login(s)
        s.query()
        s.reply(err(code, message, state))
        s.end()
    return play


def packet_of(payload):
    """A packet carrying the sequence id due next."""
    return lambda s: frame(payload, s.seq)


GOOD_NAMES = lenenc_str("def") + lenenc_str("hostile") + lenenc_str("t") + lenenc_str("t")
BAD_COLUMNS = {
    # The name claims 200 bytes; the packet ends after 4.
    "name_overruns": GOOD_NAMES + b"\xc8text",
    # The names and nothing after them.
    "no_fixed_fields": GOOD_NAMES + lenenc_str("text") + lenenc_str("text"),
    # The fixed fields announced, 6 of their 12 bytes there.
    "short_fixed_fields": GOOD_NAMES + lenenc_str("text") + lenenc_str("text") + b"\x0c" + b"\0" * 6,
    # NULL where the name is due.
    "null_name": GOOD_NAMES + b"\xfb" + lenenc_str("text") + column_def("x")[-13:],
}


def bad_columns(*definitions):
    """Two columns announced, then `definitions`, then the rest of a good result: a
    client that lets the fault pass is seen to finish."""
    def play(s):
        login(s)
        s.query()
        s.queue(lenenc_int(2))
        for d in definitions:
            s.queue(d)
        if not s.caps & DEPRECATE_EOF:
            s.queue(eof())
        s.queue(row(["a1", "body"]))
        s.result_end()
        s.flush()
        s.end()
    return play


def wrong_seq_row(s):
    login(s)
    s.query()
    s.rows(COLUMNS, numbered_rows(2))
    s.seq += 1  # one packet left out
    s.queue(row(["a3", "body"]))
    s.result_end()
    s.flush()
    s.end()


def unanswered(data):
    """Sends `data`, which the adapter must not answer: it may only go away."""
    def play(s):
        s.send(data)
        if s.sock.recv(1):
            say("violation: the adapter answered what it had to refuse")
    return play


def local_infile(s):
    login(s)
    s.query()
    s.reply(b"\xfb/etc/passwd")
    # A client that takes the request sends the file, then an empty packet; a
    # careful one sends the empty packet alone, or nothing more of the query.
    sent = 0
    try:
        while True:
            header = s.read_bytes(4)
            length = header[0] | header[1] << 8 | header[2] << 16
            data = s.read_bytes(length)
            if header[3] == 0 and data == bytes([COM_QUIT]):
                break
            if not data:
                s.seq = (header[3] + 1) & 0xFF
                s.reply(ok())
                s.end()
                break
            sent += length
    finally:
        if sent:
            say(f"violation: the adapter sent {sent} bytes of a file")


def closed_mid_greeting(s):
    whole = frame(greeting(scramble_bytes(), SERVER_CAPS), 0)
    s.send(whole[:len(whole) // 2])
    s.close()


def repeated(s, packet, count):
    """`count` packets made by `packet` of a number, sent in blocks of 256,
    which bring the sequence id back where it was: one block serves throughout."""
    block = b"".join(frame(packet(k), s.seq + k) for k in range(256))
    for _ in range(count // 256):
        s.send(block)


def endless_rows(count):
    """`count` small rows (more than any batch), then the end: the adapter holds one at a time."""
    def play(s):
        login(s)
        s.query()
        s.columns(COLUMNS)
        s.flush()
        repeated(s, lambda k: row([f"r{k}", "body"]), count)
        s.result_end()
        s.flush()
        s.end()
    return play


def endless_columns(s):
    """Sixteen million columns announced, and 300 MB of their definitions."""
    login(s)
    s.query()
    s.reply(lenenc_int(MAX_PAYLOAD))
    repeated(s, lambda k: column_def(f"c{k}"), (300 << 20) // len(column_def("c000")))
    s.stall()


SCENARIOS = {
    # Well-behaved servers: they prove the harness.
    "good_native": well_behaved(),
    "good_native_tls": well_behaved(require_tls=True),
    "good_deprecate_eof": needs(DEPRECATE_EOF, "CLIENT_DEPRECATE_EOF", well_behaved()),
    "good_classic_eof": well_behaved(drop_caps=DEPRECATE_EOF),
    "good_null_value": well_behaved(names=COLUMNS + ["title"], values=[["a1", "body", None]]),
    "fewer_values": well_behaved(names=COLUMNS + ["title"], values=[["a1", "body"]]),
    "row_16m_minus_1": well_behaved(values=big_row(MAX_PAYLOAD)),
    "row_16m": well_behaved(values=big_row(MAX_PAYLOAD + 1)),
    "row_20m": well_behaved(values=big_row(20 << 20)),
    "second_result_ignored": second_result,
    "good_compressed": needs(COMPRESS, "CLIENT_COMPRESS", well_behaved(values=numbered_rows(2000), extra_caps=COMPRESS)),
    "clear_password_plaintext": well_behaved(Session.clear_password),
    "caching_sha2_fast": well_behaved(lambda s: s.caching_sha2(False), plugin="caching_sha2_password"),
    "caching_sha2_full_tls": well_behaved(lambda s: s.caching_sha2(True), plugin="caching_sha2_password",
                                          require_tls=True),
    "caching_sha2_full_plain": well_behaved(lambda s: s.caching_sha2(True), plugin="caching_sha2_password"),
    "sha256_tls": well_behaved(Session.sha256, plugin="sha256_password", require_tls=True),
    "sha256_plain": well_behaved(Session.sha256, plugin="sha256_password"),

    # Bytes that did not come through TLS, served as if they had.
    "forged_before_tls": forged_before_tls,

    # Authentication the adapter must refuse or bound.
    "dialog_prompt": dialog,
    "clear_password_refused": refused_switch("mysql_clear_password", b""),
    "auth_switch_storm": auth_switch_storm(100000),
    "unknown_plugin": refused_switch("hostile_plugin", scramble_bytes() + b"\0"),

    # Deadlines.
    "close_at_once": lambda s: s.close(),
    "silent_greeting": silent,
    "trickle_greeting": trickle,
    "tls_stall": tls_stall,
    "silent_default_bound": silent,

    # Errors and broken packets.
    "err_echoes_password": err_echoing_password,
    "err_3024_mid_result": after_rows(COLUMNS, numbered_rows(2), packet_of(
        err(3024, "Query execution was interrupted, maximum statement execution time exceeded"))),
    "err_4166_query": error_answer(4166, "scripted failure numbered 4166"),
    "err_mid_result": after_rows(COLUMNS, numbered_rows(5), packet_of(
        err(1317, "Query execution was interrupted", "70100"))),
    "compressed_bomb": compressed_bomb(MAX_PAYLOAD, True),
    "compressed_bomb_header": compressed_bomb(MAX_PAYLOAD, False),
    "compressed_bomb_announcing_little": compressed_bomb(1000, True),
    "over_long_packet": after_rows(COLUMNS, [], lambda s: u24(MAX_PAYLOAD) + bytes([s.seq]) + b"\x02a1" +
                                   b"x" * 65536, "stall"),
    "column_name_overruns": bad_columns(column_def("address"), BAD_COLUMNS["name_overruns"]),
    "column_without_fixed_fields": bad_columns(column_def("address"), BAD_COLUMNS["no_fixed_fields"]),
    "column_short_fixed_fields": bad_columns(column_def("address"), BAD_COLUMNS["short_fixed_fields"]),
    "column_null_name": bad_columns(column_def("address"), BAD_COLUMNS["null_name"]),
    "columns_over_count": bad_columns(column_def("address"), column_def("text"), column_def("surplus")),
    # Ended well, so that a client that lets the surplus pass is seen to finish.
    "more_values": well_behaved(values=numbered_rows(2) + [["a3", "body", "surplus"]]),
    "wrong_seq_row": wrong_seq_row,
    "wrong_seq_greeting": unanswered(frame(greeting(scramble_bytes(), SERVER_CAPS), 1)),
    "local_infile": local_infile,
    "protocol_9": unanswered(frame(b"\x09" + cstr("3.23.58") + u32(1) + cstr("abcdefgh"), 0)),
    "greeting_err": unanswered(frame(err(1040, "Too many connections", marker=False), 0)),
    "closed_mid_greeting": closed_mid_greeting,
    "closed_mid_result": after_rows(COLUMNS, numbered_rows(3), lambda s: frame(row(["a4", "body"]), s.seq)[:6],
                                    "close"),
    # Over TLS, gone without a close_notify: the same loss as without TLS.
    "closed_mid_result_tls": after_rows(COLUMNS, numbered_rows(3), lambda s: frame(row(["a4", "body"]), s.seq)[:6],
                                        "close", require_tls=True),
    # Rows, and then nothing: the adapter waits for the next one.
    "rows_then_stall": after_rows(COLUMNS, numbered_rows(3), lambda s: b"", "stall"),
    "rows_then_partial_header": rows_then_partial_header(),
    "rows_then_partial_header_tls": rows_then_partial_header(require_tls=True),
    "stall_in_second_result": stall_in_second_result(),
    "stall_in_second_result_tls": stall_in_second_result(require_tls=True),
    "endless_rows": endless_rows(1200128),
    "endless_columns": endless_columns,
}


def serve(conn, play, certs):
    s = Session(conn, certs)
    try:
        play(s)
    except (Gone, OSError, ssl.SSLError, zlib.error):
        pass
    except (ValueError, IndexError, KeyError, struct.error) as e:
        say(f"violation: a packet the server cannot read ({type(e).__name__})")
    finally:
        try:
            s.sock.close()
        except OSError:
            pass
        say("end")


def main():
    global PASSWORD
    PASSWORD = os.environ.get("HOSTILE_MYSQL_PASSWORD", "").encode()
    return scripted.run("hostile_mysql.py", SCENARIOS, serve, LIFETIME)


if __name__ == "__main__":
    sys.exit(main())
