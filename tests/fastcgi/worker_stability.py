#!/usr/bin/env python3
"""One FastCGI worker under a long mixed load: does it keep its descriptors
and its memory?

    worker_stability.py FOLVANE_BINARY [--requests N] [--seconds-limit S]

Starts one folvane worker (no FOLVANE_WORKERS) on a Unix socket, with a
state database so that locks outlive requests, and sends it N (default
100,000) requests in cycles of 20: OPTIONS, GET (whole, a range, HEAD),
PUT, PROPFIND Depth 0 and 1, MKCOL, PUT and DELETE below it, LOCK, a PUT
refused for want of the token (423), the PUT with it, a PUT refused by
If-Match (412), UNLOCK, PROPPATCH, COPY, MOVE, DELETE and a GET of a file
that is not there (404). One cycle in ten ends with a GET of a 16 MiB file
that the client leaves after its first 64 KiB, one in ten with a PUT whose
body the client never finishes; the others with a HEAD. Cycles alternate
between one kept connection for the whole cycle (FCGI_KEEP_CONN) and a new
connection for each request.

The worker's descriptor count (/proc/PID/fd) and VmRSS are read, with the
worker idle, after the first 1,000 requests and after the last. The checks:
every reply had the status it should; the worker is still the process that
was started; it holds as many descriptors at the end as after 1,000
requests, and at most 1 MiB more resident memory; the PUTs cut short left
their target as it was. Closes with "fastcgi-worker: N passed, N failed".
Started by root, the worker runs as uid and gid 65534. Bounded: every read
has a time-out and the whole run --seconds-limit (default 300).
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fcgi_client  # noqa: E402

CYCLE = 20
LOCKINFO = (
    b'<?xml version="1.0" encoding="utf-8"?>'
    b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
    b"<D:locktype><D:write/></D:locktype><D:owner>stability</D:owner>"
    b"</D:lockinfo>")
PROPPATCH = (b'<?xml version="1.0" encoding="utf-8"?>'
             b'<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:stability">'
             b"<D:set><D:prop><Z:note>kept</Z:note></D:prop></D:set>"
             b"</D:propertyupdate>")
SMALL = b"hello, world\n" * 30
BLOCK = bytes(range(256)) * 16  # 4 KiB
LARGE_MIB = 16
VICTIM = b"the victim of cut uploads\n" * 100


def Sample(pid):
    """(descriptors, VmRSS in KiB) of the process PID."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as status:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M)[1])
    return fds, rss


class Load:
    """Sends the cycles and counts the replies that were not as expected."""

    def __init__(self, socket_path):
        self.socket_path = socket_path
        self.sent = 0
        self.wrong = []
        self.conn = None

    def _Conn(self, keep):
        if self.conn is None:
            self.conn = fcgi_client.Connection(self.socket_path)
        return self.conn

    def _Done(self, keep):
        # Without FCGI_KEEP_CONN the worker closes the connection after
        # END_REQUEST; waiting for that keeps the worker's state settled
        # between requests, and checks that it does close.
        if not keep:
            if not self.conn.AtEnd():
                self.wrong.append("connection left open without KEEP_CONN")
            self.conn.Close()
            self.conn = None

    def Ask(self, keep, want, method, uri, headers=None, body=b""):
        self.sent += 1
        conn = self._Conn(keep)
        params = fcgi_client.CgiParams(method, uri, headers, body)
        reply = conn.Request(params, body, keep)
        self._Done(keep)
        if reply.status not in want:
            self.wrong.append(
                "%s %s: %d, want %s (%s)" %
                (method, uri, reply.status, "/".join(map(str, want)),
                 reply.stderr.decode(errors="replace").strip()[:200]))
        return reply

    def CloseKept(self):
        if self.conn is not None:
            self.conn.Close()
            self.conn = None

    def AbortedGet(self, orderly):
        """A GET of the large file left after its first 64 KiB."""
        self.sent += 1
        self.CloseKept()
        conn = fcgi_client.Connection(self.socket_path)
        conn.SendRequest(fcgi_client.CgiParams("GET", "/dav/large.bin"))
        if conn.ReadReply(stdout_limit=65536) is not None:
            self.wrong.append("GET of the large file ended within 64 KiB")
        if orderly:
            conn.Close()
        else:
            conn.Abort()

    def CutPut(self):
        """A PUT whose body stops a quarter of the way, the client gone."""
        self.sent += 1
        self.CloseKept()
        conn = fcgi_client.Connection(self.socket_path)
        body = b"x" * 65536
        params = fcgi_client.CgiParams("PUT", "/dav/victim.txt", body=body)
        conn.Send(
            fcgi_client.BeginRequest(False) + fcgi_client.Stream(
                fcgi_client.PARAMS, fcgi_client.EncodeParams(params)) +
            fcgi_client.Record(fcgi_client.STDIN, body[:16384]))
        conn.Abort()

    def Cycle(self, n):
        keep = n % 2 == 0
        d = "/dav/dir%d" % (n % 7)
        self.Ask(keep, [200], "OPTIONS", "/dav/")
        reply = self.Ask(keep, [200], "GET", "/dav/small.txt")
        if reply.status == 200 and reply.body != SMALL:
            self.wrong.append("GET small.txt: %d bytes, not the file" %
                              len(reply.body))
        self.Ask(keep, [404], "GET", "/dav/missing-%d.txt" % (n % 13))
        self.Ask(keep, [201, 204], "PUT", "/dav/put-%d.bin" % (n % 50), None,
                 BLOCK)
        self.Ask(keep, [207], "PROPFIND", "/dav/coll/", {"Depth": "1"})
        self.Ask(keep, [207], "PROPFIND", "/dav/small.txt", {"Depth": "0"})
        self.Ask(keep, [201], "MKCOL", d)
        self.Ask(keep, [201], "PUT", d + "/f.bin", None, BLOCK)
        self.Ask(keep, [204], "DELETE", d)
        reply = self.Ask(keep, [200], "LOCK", "/dav/locked.txt", {
            "Timeout": "Second-600",
            "Content-Type": "application/xml"
        }, LOCKINFO)
        token = reply.headers.get("lock-token", "<none>")
        self.Ask(keep, [423], "PUT", "/dav/locked.txt", None, BLOCK)
        self.Ask(keep, [201, 204], "PUT", "/dav/locked.txt",
                 {"If": "(%s)" % token}, BLOCK)
        self.Ask(keep, [412], "PUT", "/dav/small.txt",
                 {"If-Match": '"no-such-etag"'}, BLOCK)
        self.Ask(keep, [204], "UNLOCK", "/dav/locked.txt",
                 {"Lock-Token": token})
        self.Ask(keep, [207], "PROPPATCH", "/dav/small.txt",
                 {"Content-Type": "application/xml"}, PROPPATCH)
        self.Ask(keep, [201], "COPY", "/dav/small.txt",
                 {"Destination": "http://127.0.0.1/dav/copy.txt"})
        self.Ask(keep, [201], "MOVE", "/dav/copy.txt",
                 {"Destination": "http://127.0.0.1/dav/moved.txt"})
        self.Ask(keep, [204], "DELETE", "/dav/moved.txt")
        self.Ask(keep, [206], "GET", "/dav/small.txt", {"Range": "bytes=0-9"})
        if n % 10 == 0:
            self.AbortedGet(orderly=n % 20 == 0)
        elif n % 10 == 5:
            self.CutPut()
        else:
            self.Ask(keep, [200], "HEAD", "/dav/small.txt")
        self.CloseKept()


def Settled(pid):
    """A sample taken once the worker is idle: after the last connection
    closed it may still be finishing a request cut short, so the sample is
    taken when two in a row agree (within a bounded wait)."""
    previous = Sample(pid)
    for _ in range(50):
        time.sleep(0.02)
        current = Sample(pid)
        if current == previous:
            return current
        previous = current
    return previous


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--seconds-limit", type=float, default=300)
    args = parser.parse_args()
    cycles = max(args.requests // CYCLE, 100)

    work = tempfile.mkdtemp(prefix="folvane-stability.")
    os.chmod(work, 0o755)
    user = (65534, 65534) if os.geteuid() == 0 else None
    tree = os.path.join(work, "tree")
    state = os.path.join(work, "state")
    os.makedirs(os.path.join(tree, "coll"))
    os.makedirs(state)
    for name, data in (("small.txt", SMALL), ("locked.txt", BLOCK),
                       ("victim.txt", VICTIM)):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    for i in range(20):
        with open(os.path.join(tree, "coll", "m%02d.txt" % i), "wb") as f:
            f.write(b"member\n")
    with open(os.path.join(tree, "large.bin"), "wb") as f:
        for _ in range(LARGE_MIB * 256):
            f.write(BLOCK)
    if user is not None:
        for root, dirs, files in os.walk(work):
            for name in [root] + [os.path.join(root, x) for x in dirs + files]:
                os.chown(name, *user)

    env = {
        "PATH": "/usr/bin:/bin",
        "FOLVANE_DIR": tree,
        "FOLVANE_URL_PREFIX": "/dav",
        "FOLVANE_STATE_DB": os.path.join(state, "state.db"),
    }
    socket_path = os.path.join(work, "worker.socket")
    log_path = os.path.join(work, "worker.log")
    passed = failed = 0

    def Check(ok, what):
        nonlocal passed, failed
        print("%s: %s" % ("ok" if ok else "FAILED", what))
        if ok:
            passed += 1
        else:
            failed += 1

    with open(log_path, "wb") as log:
        worker = fcgi_client.StartResponder(args.binary, socket_path, env,
                                            user, log)
    load = Load(socket_path)
    first = last = None
    started = time.monotonic()
    error = None
    try:
        for n in range(cycles):
            if time.monotonic() - started > args.seconds_limit:
                error = "time limit reached after %d requests" % load.sent
                break
            load.Cycle(n)
            if load.sent == 1000:
                first = Settled(worker.pid)
        if error is None:
            last = Settled(worker.pid)
    except (OSError, fcgi_client.ProtocolError) as e:
        error = "after %d requests: %s" % (load.sent, e)
    elapsed = time.monotonic() - started
    alive = worker.poll() is None
    if alive:
        with open("/proc/%d/stat" % worker.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        print("worker's CPU time: %.1f s user, %.1f s system" %
              (int(fields[11]) / ticks, int(fields[12]) / ticks))

    try:
        print("requests: %d in %.1f s (%.0f/s)" %
              (load.sent, elapsed, load.sent / max(elapsed, 1e-9)))
        if first is not None:
            print("after 1000 requests: %d descriptors, VmRSS %d KiB" % first)
        if last is not None:
            print("after %d requests: %d descriptors, VmRSS %d KiB" %
                  ((load.sent, ) + last))
        Check(error is None, "the load ran to its end" +
              ("" if error is None else " (%s)" % error))
        for line in load.wrong[:10]:
            print("  " + line)
        Check(not load.wrong,
              "every reply as expected (%d not)" % len(load.wrong))
        Check(alive, "the worker is still the process that was started")
        if first is not None and last is not None:
            Check(last[0] == first[0],
                  "descriptors: %d after 1000, %d at the end" %
                  (first[0], last[0]))
            Check(last[1] - first[1] <= 1024,
                  "VmRSS grew by %d KiB (at most 1024)" % (last[1] - first[1]))
        else:
            Check(False, "descriptors and memory sampled")
        with open(os.path.join(tree, "victim.txt"), "rb") as f:
            Check(f.read() == VICTIM,
                  "uploads cut short left their target as it was")
        with open(log_path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        print("worker's standard error: %d lines%s" %
              (len(lines), (", the last: " + lines[-1]) if lines else ""))
    finally:
        if alive:
            worker.terminate()
            try:
                worker.wait(timeout=10)
            except Exception:
                worker.kill()
                worker.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("fastcgi-worker: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
