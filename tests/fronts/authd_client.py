#!/usr/bin/python3
"""A client of the authentication socket's line protocol, written from the protocol alone, for the
tests of axo-authd. Usage: authd_client.py SOCKET SCENARIO [ARGS...]; it prints what it saw, one
line each, with values that change from run to run (process ids, cookies, challenges) checked for
their form and shown as a placeholder."""
import base64
import hashlib
import hmac
import re
import socket
import sys


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buffer = b""

    def line(self):
        """The next line without its LF, or None when the server closed the connection."""
        while b"\n" not in self.buffer:
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                data = b""
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def send(self, text):
        if isinstance(text, str):
            text = text.encode("latin-1")
        self.sock.sendall(text)

    def greeting(self):
        lines = []
        while True:
            line = self.line()
            if line is None or line == "DONE":
                return lines
            lines.append(line)

    def closed(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buffer += data
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def b64(data):
    return base64.b64encode(data.encode("latin-1") if isinstance(data, str) else data).decode()


def shown(line):
    """A reply with its challenge decoded, so that the test reads plain text."""
    fields = line.split("\t")
    if fields[0] == "CONT" and len(fields) == 3:
        challenge = base64.b64decode(fields[2]).decode("latin-1")
        if re.fullmatch(r"<-?\d+\.\d+\.\d{6}@[^>]+>", challenge):
            challenge = "<cram-md5 challenge>"
        return "CONT\t%s\t%s" % (fields[1], challenge)
    return line


def hello(conn):
    conn.greeting()
    conn.send("VERSION\t1\t0\nCPID\t%d\n" % 4242)


def command_of(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def scenario_handshake(path):
    conn = Connection(path)
    for line in conn.greeting():
        key = line.split("\t")[0]
        value = line[len(key) + 1:]
        # The server's process id must name the process that serves, a live axo-authd.
        if key == "SPID" and value.isdigit() and "axo-authd" in command_of(value):
            value = "N"
        if key == "CUID" and value.isdigit():
            value = "N"
        if key == "COOKIE" and re.fullmatch(r"[0-9a-f]{32}", value):
            value = "HEX"
        print("%s\t%s" % (key, value))
    print("DONE")


def cram(challenge, user, password):
    digest = hmac.new(password.encode(), challenge.encode(), hashlib.md5).hexdigest()
    return "%s %s" % (user, digest)


def scenario_pipeline(path, user, password):
    """Four exchanges in flight on one connection, sent at once, then answered in turn."""
    conn = Connection(path)
    hello(conn)
    conn.send("AUTH\t1\tPLAIN\tservice=smtp\tresp=%s\n" % b64("\0%s\0%s" % (user, password)) +
              "AUTH\t2\tPLAIN\tservice=smtp\tresp=%s\n" % b64("\0%s\0wrong" % user) +
              "AUTH\t3\tLOGIN\tservice=smtp\n" +
              "AUTH\t4\tCRAM-MD5\tservice=smtp\n")
    challenge = None
    for _ in range(4):
        line = conn.line()
        if line.startswith("CONT\t4\t"):
            challenge = base64.b64decode(line.split("\t")[2]).decode()
        print(shown(line))
    conn.send("CONT\t4\t%s\nCONT\t3\t%s\n" % (b64(cram(challenge, user, password)), b64(user)))
    print(shown(conn.line()))
    print(shown(conn.line()))
    conn.send("CONT\t3\t%s\n" % b64(password))
    print(shown(conn.line()))


def scenario_auth(path, mechanism, user, password):
    """One exchange; every line the server sent for it."""
    conn = Connection(path)
    hello(conn)
    if mechanism == "PLAIN":
        conn.send("AUTH\t1\tPLAIN\tservice=smtp\tresp=%s\n" % b64("\0%s\0%s" % (user, password)))
    else:
        conn.send("AUTH\t1\t%s\tservice=smtp\n" % mechanism)
    answers = [user, password]
    while True:
        line = conn.line()
        if line is None:
            print("closed")
            return
        print(shown(line))
        if not line.startswith("CONT\t"):
            return
        challenge = base64.b64decode(line.split("\t")[2]).decode("latin-1")
        answer = cram(challenge, user, password) if mechanism == "CRAM-MD5" else answers.pop(0)
        conn.send("CONT\t1\t%s\n" % b64(answer))


def scenario_send(path, text):
    """The handshake, then `text` (with Python escapes), then every reply until the server closes
    the connection or goes quiet."""
    conn = Connection(path)
    hello(conn)
    conn.send(text.encode("latin-1").decode("unicode_escape").encode("latin-1"))
    closed = conn.closed(timeout=1)
    for line in conn.buffer.decode("latin-1").split("\n")[:-1]:
        print(shown(line))
    print("closed" if closed else "open")


def scenario_silent(path, user, password):
    """One client begins an exchange and goes silent; another logs in meanwhile; then the first
    is cut off at its deadline."""
    silent = Connection(path)
    hello(silent)
    silent.send("AUTH\t1\tLOGIN\tservice=smtp\n")
    print(shown(silent.line()))
    other = Connection(path)
    hello(other)
    other.send("AUTH\t1\tPLAIN\tservice=smtp\tresp=%s\n" % b64("\0%s\0%s" % (user, password)))
    print(shown(other.line()))
    print("closed" if silent.closed(timeout=10) else "open")
    # A line begun and never finished is cut off the same way.
    partial = Connection(path)
    hello(partial)
    partial.send("AUTH\t2\tPLA")
    print("closed" if partial.closed(timeout=10) else "open")


def scenario_raw(path, text):
    """Like send, without our own handshake first."""
    conn = Connection(path)
    conn.greeting()
    conn.send(text.encode("latin-1").decode("unicode_escape").encode("latin-1"))
    print("closed" if conn.closed(timeout=1) else "open")


if __name__ == "__main__":
    scenarios = {"handshake": scenario_handshake, "pipeline": scenario_pipeline,
                 "auth": scenario_auth, "send": scenario_send, "raw": scenario_raw,
                 "silent": scenario_silent}
    scenarios[sys.argv[2]](sys.argv[1], *sys.argv[3:])
