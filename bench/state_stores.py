#!/usr/bin/env python3
"""The cost of each state store per lock-using request.

LOCK, a small PUT with the lock's token in its If header, and UNLOCK, with
no state database, with SQLite and with PostgreSQL, side by side in one run:
as CGI (a process per request, so a connection per process) and as FastCGI
(a resident worker per store, each started on a listening Unix socket as
its descriptor 0 and driven by the small client below). The rounds
interleave the stores, so that drift of the machine touches them alike;
each figure is a median over the rounds.

  bench/state_stores.py BINARY POSTGRES_URI WORK_DIR ROUNDS

Without a database the PUT names no lock (there is none to name: a token of
the memory table ends with its request) and the UNLOCK finds none; those
requests still do all their other work.
"""

import os
import socket
import statistics
import struct
import subprocess
import sys
import time

LOCKINFO = (b'<?xml version="1.0" encoding="utf-8"?>\n'
            b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            b'</D:lockscope><D:locktype><D:write/></D:locktype>'
            b'<D:owner><D:href>bench</D:href></D:owner></D:lockinfo>')
BODY = b"hello, world\n"
METHODS = ("LOCK", "PUT", "UNLOCK")


def cgi_env(tree, method, uri, db, body=b"", fields=None):
    env = {"REQUEST_METHOD": method, "REQUEST_URI": uri,
           "SERVER_PROTOCOL": "HTTP/1.1", "HTTP_HOST": "localhost",
           "FOLVANE_DIR": tree, "FOLVANE_URL_PREFIX": "/dav",
           "CONTENT_LENGTH": str(len(body))}
    if db:
        env["FOLVANE_STATE_DB"] = db
    env.update(fields or {})
    return env


def token_of(reply):
    field = b"\r\nLock-Token: <"
    at = reply.find(field)
    if at < 0:
        return ""
    at += len(field)
    return reply[at:reply.index(b">", at)].decode()


def status_of(reply):
    # "Status: 201 Created": the code is the second word of the first line.
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    return line.split(" ")[1] if " " in line else line


class Cgi:
    """A process per request."""

    def __init__(self, binary):
        self.binary = binary

    def request(self, env, body):
        p = subprocess.run([self.binary], input=body, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           close_fds=False)
        if p.stderr:
            sys.exit("folvane said: " + p.stderr.decode(errors="replace"))
        return p.stdout

    def close(self):
        pass


def record(kind, request_id, content=b""):
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0,
                       0) + content


def pair(name, value):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    name, value = name.encode(), value.encode()
    return length(len(name)) + length(len(value)) + name + value


class FastCgi:
    """A resident worker on a Unix socket of its own, one connection per
    request, as a web server without keep-alive to its responder."""

    def __init__(self, binary, path):
        self.path = path
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(16)
        self.worker = subprocess.Popen([binary], stdin=listener, env={},
                                       stdout=subprocess.DEVNULL)
        listener.close()

    def request(self, env, body):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        params = b"".join(pair(k, v) for k, v in env.items())
        out = [record(1, 1, struct.pack(">HB5x", 1, 0)),
               record(4, 1, params), record(4, 1)]
        if body:
            out.append(record(5, 1, body))
        out.append(record(5, 1))
        s.sendall(b"".join(out))
        reply, err, buf, ended = b"", b"", b"", False
        while not ended:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 8:
                _, kind, _, n, pad, _ = struct.unpack(">BBHHBB", buf[:8])
                if len(buf) < 8 + n + pad:
                    break
                content, buf = buf[8:8 + n], buf[8 + n + pad:]
                if kind == 6:
                    reply += content
                elif kind == 7:
                    err += content
                elif kind == 3:
                    ended = True
        s.close()
        if err:
            sys.exit("folvane said: " + err.decode(errors="replace"))
        return reply

    def close(self):
        self.worker.terminate()
        self.worker.wait(10)


def measure(mode, binary, stores, work, rounds):
    runners = {}
    for name in stores:
        tree = os.path.join(work, mode + "-" + name)
        os.makedirs(tree, exist_ok=True)
        sock = os.path.join(work, mode + "-" + name + ".sock")
        runners[name] = (Cgi(binary) if mode == "CGI" else
                         FastCgi(binary, sock), tree)
    times = {(n, m): [] for n in stores for m in METHODS}
    for r in range(rounds + 10):  # the first ten rounds warm up
        for name, db in stores.items():
            runner, tree = runners[name]
            path = "/dav/f%d.txt" % (r % 50)

            def timed(method, body=b"", fields=None):
                env = cgi_env(tree, method, path, db, body, fields)
                t0 = time.perf_counter()
                reply = runner.request(env, body)
                elapsed = time.perf_counter() - t0
                if r >= 10:
                    times[(name, method)].append(elapsed)
                return reply

            locked = timed("LOCK", LOCKINFO, {"HTTP_TIMEOUT": "Second-60"})
            if status_of(locked) not in ("200", "201"):
                sys.exit("LOCK %s: %r" % (name, locked[:200]))
            token = token_of(locked)
            put_fields = {"HTTP_IF": "(<%s>)" % token} if db else {}
            put = timed("PUT", BODY, put_fields)
            if status_of(put) not in ("201", "204"):
                sys.exit("PUT %s: %r" % (name, put[:200]))
            timed("UNLOCK", b"", {"HTTP_LOCK_TOKEN": "<%s>" % token})
    for runner, _ in runners.values():
        runner.close()
    rows = []
    base = sum(statistics.median(times[("none", m)]) for m in METHODS) / 3
    for name in stores:
        med = [statistics.median(times[(name, m)]) for m in METHODS]
        mean = sum(med) / 3
        rows.append((mode, name, *med, mean, mean - base))
    return rows


def main():
    binary, uri, work, rounds = sys.argv[1:5]
    rounds = int(rounds)
    stores = {"none": "", "sqlite": os.path.join(work, "state", "locks.db"),
              "postgresql": uri}
    os.makedirs(os.path.join(work, "state"), exist_ok=True)
    rows = []
    for mode in ("CGI", "FastCGI"):
        rows += measure(mode, binary, stores, work, rounds)
    print("%-8s %-11s %8s %8s %8s %9s %9s" %
          ("mode", "store", "LOCK", "PUT", "UNLOCK", "per req", "added"))
    for row in rows:
        print("%-8s %-11s %8.3f %8.3f %8.3f %9.3f %+9.3f" %
              (row[0], row[1], *(v * 1e3 for v in row[2:])))
    print("(milliseconds, medians of %d rounds; added: per lock-using"
          " request over no database)" % rounds)


if __name__ == "__main__":
    main()
