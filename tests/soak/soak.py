#!/usr/bin/env python3
"""Soak: many WebDAV clients at once against one folvane behind lighttpd.

    soak.py --port PORT --tree DIR [--seconds N] [--clients N] [--state-db]
            [--second-port PORT]

Every client is a thread with its own keep-alive connection to 127.0.0.1.
Each does a random mix of PUT (small and several MiB), GET (whole and
ranges), PROPFIND (depth 1 and infinity), MKCOL, COPY, MOVE, DELETE and
LOCK/UNLOCK, and judges every reply against a model.

The model is sound under concurrency because it is split in two:

  - /cN/ belongs to client N alone. Nobody else writes there, so the client
    knows exactly what each path holds, and every reply (its status and
    body) and, at the end, the disk must agree with that: a lost write, a
    deleted or moved file that comes back, or a listing that differs is a
    problem.
  - /shared/ is written by everyone at once. No client can know what a path
    holds, but every body that comes back must be one complete version that
    some PUT sent: each PUT body is self-identifying (a header line with the
    version id, the payload length and the payload's SHA-256, and a payload
    whose every 32-byte record names the version and its own index), so a
    GET, or any range of one, is verified alone. A mix of two versions, a
    short body or an empty one is a problem.

Names are drawn from a few fixed patterns, so any other name in a listing
or on the disk at the end (a temporary file of the server) is a problem.
With --state-db, locks outlive requests: two clients must then never hold
conflicting locks at once, checked on the times at which each knew it held
its lock.

With --second-port, every other client talks to a second front-end serving
the same tree (another host's web server, say): the model stays one, for
what one client was told through one front-end must hold through the other.

Prints requests, replies per method and status, and problems; exits 1 when
there was a problem. Bounded: the run ends after --seconds, each request
has a socket time-out, and the client threads are joined with a limit.
"""

import argparse
import collections
import hashlib
import http.client
import os
import random
import re
import sys
import threading
import time

HEADER_LEN = 128
RECORD = 32
MIN_SHARED_PAYLOAD = 512
NAME_RE = re.compile(r"^(c\d+|f\d+|d\d+|s\d+|L\d+|shared|locks)$")
PREFIX = "/dav"
SHARED_FILES = 6
LOCK_FILES = 3
PRIVATE_FILES = 5
PRIVATE_DIRS = 3
LOCKINFO = (
    b'<?xml version="1.0" encoding="utf-8"?>'
    b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
    b"<D:locktype><D:write/></D:locktype><D:owner>soak</D:owner>"
    b"</D:lockinfo>")


def Payload(vid, length):
    records = (length + RECORD - 1) // RECORD
    data = b"".join(b"%012x%019d\n" % (vid, k) for k in range(records))
    return data[:length]


def Header(vid, length, sha):
    line = b"FOLVANE-SOAK %012x %012d %s" % (vid, length, sha.encode())
    return line + b" " * (HEADER_LEN - 1 - len(line)) + b"\n"


class Versions:
    """Every version any PUT sent: id -> (payload length, payload sha)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.next = 1
        self.table = {}

    def Make(self, length):
        with self.lock:
            vid = self.next
            self.next += 1
        payload = Payload(vid, length)
        sha = hashlib.sha256(payload).hexdigest()
        with self.lock:
            self.table[vid] = (length, sha)
        return vid, Header(vid, length, sha) + payload

    def Get(self, vid):
        with self.lock:
            return self.table.get(vid)

    def Expected(self, vid, start, end):
        """Bytes start..end (exclusive) of version vid's body."""
        length, sha = self.Get(vid)
        out = b""
        if start < HEADER_LEN:
            out += Header(vid, length, sha)[start:min(end, HEADER_LEN)]
        if end > HEADER_LEN:
            p0 = max(start, HEADER_LEN) - HEADER_LEN
            p1 = end - HEADER_LEN
            r0 = p0 // RECORD
            records = b"".join(b"%012x%019d\n" % (vid, k)
                               for k in range(r0, (p1 + RECORD - 1) // RECORD))
            out += records[p0 - r0 * RECORD:p1 - r0 * RECORD]
        return out


def CheckWhole(versions, body):
    """None when body is one complete version; else what is wrong."""
    if len(body) < HEADER_LEN:
        return "a body of %d bytes, shorter than a header" % len(body)
    m = re.match(rb"FOLVANE-SOAK ([0-9a-f]{12}) (\d{12}) ([0-9a-f]{64}) *\n$",
                 body[:HEADER_LEN])
    if not m:
        return "no version header: %r" % body[:60]
    vid, length = int(m.group(1), 16), int(m.group(2))
    known = versions.Get(vid)
    if known is None:
        return "version %d was never sent" % vid
    if known[0] != length or len(body) != HEADER_LEN + length:
        return "version %d: %d bytes, sent %d" % (vid, len(body),
                                                   HEADER_LEN + known[0])
    if hashlib.sha256(body[HEADER_LEN:]).hexdigest() != known[1]:
        return "version %d: the payload is not what was sent (a mix?)" % vid
    return None


def VersionOf(body):
    m = re.match(rb"FOLVANE-SOAK ([0-9a-f]{12}) ", body)
    return int(m.group(1), 16) if m else None


def CheckRange(versions, start, body, total):
    """None when body is bytes start.. of one version whose size is total."""
    if not body:
        return "an empty range"
    # The version is named by the header when the range holds its id,
    # otherwise by the first whole record in the range.
    vid = None
    if start <= 13 and start + len(body) >= 25:
        try:
            vid = int(body[13 - start:25 - start], 16)
        except ValueError:
            return "no version header in the range"
    else:
        off = max(start, HEADER_LEN)
        first = HEADER_LEN + -(-(off - HEADER_LEN) // RECORD) * RECORD
        i = first - start
        if i + 12 <= len(body):
            try:
                vid = int(body[i:i + 12], 16)
            except ValueError:
                return "no record at offset %d" % first
    if vid is None:
        return "a range of %d bytes at %d names no version" % (len(body), start)
    known = versions.Get(vid)
    if known is None:
        return "range names version %d, never sent" % vid
    if HEADER_LEN + known[0] != total:
        return "range of version %d says size %d, sent %d" % (
            vid, total, HEADER_LEN + known[0])
    if versions.Expected(vid, start, start + len(body)) != body:
        return "range %d+%d is not version %d alone" % (start, len(body), vid)
    return None


class Stats:

    def __init__(self):
        self.lock = threading.Lock()
        self.replies = collections.Counter()
        self.problems = []
        self.requests = 0
        self.reconnects = 0

    def Reply(self, method, status):
        with self.lock:
            self.requests += 1
            self.replies[(method, status)] += 1

    def Problem(self, text):
        with self.lock:
            self.problems.append(text)


class Client:

    def __init__(self, n, port, versions, stats, state_db, deadline, seed,
                 holds):
        self.n = n
        self.port = port
        self.versions = versions
        self.stats = stats
        self.state_db = state_db
        self.deadline = deadline
        self.rng = random.Random(seed)
        self.conn = None
        self.root = "/c%d" % n
        # path below self.root -> version id (0 for an empty file) or "dir".
        self.model = {}
        self.holds = holds

    # --- HTTP ---------------------------------------------------------------

    def Request(self, method, path, body=None, headers=None):
        """(status, headers, body), or None after a transport failure."""
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                       timeout=60)
            try:
                self.conn.request(method, PREFIX + path, body=body,
                                  headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                self.stats.Reply(method, r.status)
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, r, data
            except (OSError, http.client.HTTPException) as e:
                self.conn.close()
                self.conn = None
                # A keep-alive connection that the web server closed is
                # met here once; a second failure is a problem.
                with self.stats.lock:
                    self.stats.reconnects += 1
                if attempt == 1:
                    self.stats.Reply(method, "error")
                    self.stats.Problem("%s %s: %s" % (method, path, e))
        return None

    def Expect(self, what, reply, allowed):
        if reply is None:
            return False
        if reply[0] not in allowed:
            self.stats.Problem("%s (port %d): status %s, want one of %s; "
                               "body %r" % (what, self.port, reply[0],
                                            sorted(allowed), reply[2][:120]))
            return False
        return True

    def Url(self, path):
        return "http://127.0.0.1:%d%s%s" % (self.port, PREFIX, path)

    def Host(self):
        return {"Host": "127.0.0.1:%d" % self.port}

    # --- shared paths: mixes and cut bodies ----------------------------------

    def Busy(self):
        # With the database, another request's temporary lock on the same
        # path is visible and answered 423.
        return {423} if self.state_db else set()

    def SharedFile(self):
        return "/shared/s%d" % self.rng.randrange(SHARED_FILES)

    def SharedPut(self):
        size = (self.rng.randint(2, 6) << 20 if self.rng.random() < 0.08 else
                self.rng.randint(MIN_SHARED_PAYLOAD, 16384))
        _, body = self.versions.Make(size)
        path = self.SharedFile()
        self.Expect("PUT " + path, self.Request("PUT", path, body),
                    {201} | self.Busy())

    def SharedGet(self):
        path = self.SharedFile()
        kind = self.rng.randrange(4)
        headers = {}
        if kind == 1:
            headers["Range"] = "bytes=0-299"
        elif kind == 2:
            headers["Range"] = "bytes=-200"
        elif kind == 3:
            headers["Range"] = "bytes=%d-%d" % (self.rng.randint(
                HEADER_LEN, 400), self.rng.randint(500, 4000))
        reply = self.Request("GET", path, headers=headers)
        if not self.Expect("GET " + path, reply,
                           {200, 404} if kind == 0 else {206, 404}):
            return
        status, r, body = reply
        if status == 200:
            bad = CheckWhole(self.versions, body)
            if bad:
                self.stats.Problem("GET %s: %s" % (path, bad))
        elif status == 206:
            m = re.match(r"bytes (\d+)-(\d+)/(\d+)$",
                         r.getheader("Content-Range", ""))
            if not m or int(m.group(2)) - int(m.group(1)) + 1 != len(body):
                self.stats.Problem("GET %s range: Content-Range %r for %d "
                                   "bytes" % (path,
                                              r.getheader("Content-Range"),
                                              len(body)))
                return
            bad = CheckRange(self.versions, int(m.group(1)), body,
                             int(m.group(3)))
            if bad:
                self.stats.Problem("GET %s %s: %s" % (path, headers["Range"],
                                                       bad))

    def SharedDelete(self):
        path = self.SharedFile()
        self.Expect("DELETE " + path, self.Request("DELETE", path),
                    {204, 404} | self.Busy())

    def SharedCopyMove(self, method):
        src, dst = self.SharedFile(), self.SharedFile()
        if src == dst:
            return
        headers = dict(self.Host(), Destination=self.Url(dst))
        # A missing source: COPY 404, MOVE 403.
        allowed = {201, 204, 404 if method == "COPY" else 403}
        self.Expect("%s %s -> %s" % (method, src, dst),
                    self.Request(method, src, headers=headers),
                    allowed | self.Busy())

    def SharedPropfind(self):
        deep = self.rng.random() < 0.3
        path = "/" if deep else "/shared/"
        reply = self.Request("PROPFIND", path,
                             headers={"Depth": "infinity" if deep else "1"})
        if not self.Expect("PROPFIND " + path, reply, {207}):
            return
        body = reply[2].decode("utf-8", "replace")
        if not body.endswith("</D:multistatus>"):
            self.stats.Problem("PROPFIND %s: the body ends %r" %
                               (path, body[-60:]))
        for href in re.findall(r"<D:href>([^<]*)</D:href>", body):
            name = href.rstrip("/").rsplit("/", 1)[-1]
            if href.rstrip("/") != PREFIX and not NAME_RE.match(name):
                self.stats.Problem("PROPFIND %s lists %s" % (path, href))

    def SharedLock(self):
        path = "/shared/locks/L%d" % self.rng.randrange(LOCK_FILES)
        reply = self.Request("LOCK", path, LOCKINFO,
                             dict(Timeout="Second-60", Depth="0"))
        allowed = {200, 201} | ({423} if self.state_db else set())
        if not self.Expect("LOCK " + path, reply, allowed):
            return
        if reply[0] == 423:
            return
        got = time.monotonic()
        token = reply[1].getheader("Lock-Token", "")
        time.sleep(self.rng.random() * 0.05)
        released = time.monotonic()
        reply = self.Request("UNLOCK", path, headers={"Lock-Token": token})
        # Without the database the lock ended with LOCK's own process.
        self.Expect("UNLOCK " + path, reply, {204} if self.state_db else {409})
        if self.state_db:
            with self.stats.lock:
                self.holds[path].append((got, released, self.n))

    # --- own paths: nothing lost, nothing back -------------------------------

    def Parent(self, rel):
        return rel.rsplit("/", 1)[0] if rel.count("/") > 1 else ""

    def Exists(self, rel):
        return rel == "" or rel in self.model

    def IsDir(self, rel):
        return rel == "" or self.model.get(rel) == "dir"

    def OwnFile(self):
        name = "/f%d" % self.rng.randrange(PRIVATE_FILES)
        if self.rng.random() < 0.5:
            return "/d%d" % self.rng.randrange(PRIVATE_DIRS) + name
        return name

    def OwnDir(self):
        return "/d%d" % self.rng.randrange(PRIVATE_DIRS)

    def Below(self, rel):
        return [p for p in self.model if p == rel or p.startswith(rel + "/")]

    def OwnPut(self):
        rel = self.OwnFile()
        size = (self.rng.randint(2, 4) << 20 if self.rng.random() < 0.02 else
                self.rng.randint(0, 8192))
        vid, body = self.versions.Make(size)
        want = 201 if self.IsDir(self.Parent(rel)) else 409
        if self.Expect("PUT " + self.root + rel,
                       self.Request("PUT", self.root + rel, body), {want}):
            if want == 201:
                self.model[rel] = vid

    def OwnGet(self):
        rel = self.OwnFile()
        vid = self.model.get(rel)
        ranged = vid and self.rng.random() < 0.3
        headers = {"Range": "bytes=100-"} if ranged else {}
        reply = self.Request("GET", self.root + rel, headers=headers)
        want = 404 if vid is None else (
            206 if ranged and self.versions.Get(vid)[0] + HEADER_LEN > 100 else
            200)
        if vid == 0:
            want = 200
        if not self.Expect("GET " + self.root + rel, reply, {want}):
            return
        body = reply[2]
        if want == 200 and vid == 0:
            if body:
                self.stats.Problem("GET %s: %d bytes, want the empty file" %
                                   (self.root + rel, len(body)))
        elif want == 200:
            bad = CheckWhole(self.versions, body)
            if bad or VersionOf(body) != vid:
                self.stats.Problem("GET %s: %s" % (
                    self.root + rel, bad or
                    "version %s, want %d (lost write)" % (VersionOf(body), vid)))
        elif want == 206:
            length = self.versions.Get(vid)[0] + HEADER_LEN
            if body != self.versions.Expected(vid, 100, length):
                self.stats.Problem("GET %s bytes=100-: not version %d" %
                                   (self.root + rel, vid))

    def OwnDelete(self):
        rel = self.OwnFile() if self.rng.random() < 0.7 else self.OwnDir()
        want = 204 if self.Exists(rel) else 404
        if self.Expect("DELETE " + self.root + rel,
                       self.Request("DELETE", self.root + rel), {want}):
            for p in self.Below(rel):
                del self.model[p]

    def OwnMkcol(self):
        rel = self.OwnDir()
        want = 405 if self.Exists(rel) else 201
        if self.Expect("MKCOL " + self.root + rel,
                       self.Request("MKCOL", self.root + rel), {want}):
            self.model[rel] = "dir"

    def OwnCopyMove(self, method):
        if self.rng.random() < 0.75:
            src, dst = self.OwnFile(), self.OwnFile()
        else:
            src, dst = self.OwnDir(), self.OwnDir()
        if src == dst:
            return
        headers = dict(self.Host(), Destination=self.Url(self.root + dst))
        what = "%s %s -> %s" % (method, self.root + src, self.root + dst)
        if not self.Exists(src):
            want = 404 if method == "COPY" else 403
        elif not self.IsDir(self.Parent(dst)):
            want = 409 if method == "COPY" and not self.IsDir(src) else 403
        else:
            want = 204 if self.Exists(dst) else 201
        if not self.Expect(what, self.Request(method, self.root + src,
                                              headers=headers), {want}):
            return
        if want not in (201, 204):
            return
        moved = {dst + p[len(src):]: self.model[p] for p in self.Below(src)}
        for p in self.Below(dst):
            del self.model[p]
        if method == "MOVE":
            for p in self.Below(src):
                del self.model[p]
        self.model.update(moved)

    def OwnPropfind(self):
        deep = self.rng.random() < 0.3
        reply = self.Request("PROPFIND", self.root + "/",
                             headers={"Depth": "infinity" if deep else "1"})
        if not self.Expect("PROPFIND " + self.root, reply, {207}):
            return
        body = reply[2].decode("utf-8", "replace")
        got = set()
        for href in re.findall(r"<D:href>([^<]*)</D:href>", body):
            got.add(href.rstrip("/")[len(PREFIX + self.root):])
        want = {""} | {p for p in self.model if deep or p.count("/") == 1}
        if got != want:
            self.stats.Problem("PROPFIND %s: extra %s, missing %s" % (
                self.root, sorted(got - want), sorted(want - got)))

    def OwnLock(self):
        rel = self.OwnFile()
        if self.IsDir(rel):
            return
        if self.Exists(rel):
            want = 200
        elif self.IsDir(self.Parent(rel)):
            want = 201
        else:
            want = 500  # the empty file cannot be made: no lock, no file
        reply = self.Request("LOCK", self.root + rel, LOCKINFO,
                             dict(Timeout="Second-60", Depth="0"))
        if not self.Expect("LOCK " + self.root + rel, reply, {want}):
            return
        if want == 500:
            return
        if want == 201:
            self.model[rel] = 0
        token = reply[1].getheader("Lock-Token", "")
        self.Expect("UNLOCK " + self.root + rel,
                    self.Request("UNLOCK", self.root + rel,
                                 headers={"Lock-Token": token}),
                    {204} if self.state_db else {409})

    # --- the loop ------------------------------------------------------------

    def Run(self):
        shared = [(self.SharedPut, 6), (self.SharedGet, 10),
                  (self.SharedDelete, 1),
                  (lambda: self.SharedCopyMove("COPY"), 2),
                  (lambda: self.SharedCopyMove("MOVE"), 2),
                  (self.SharedPropfind, 3), (self.SharedLock, 2)]
        own = [(self.OwnPut, 6), (self.OwnGet, 8), (self.OwnDelete, 2),
               (self.OwnMkcol, 2), (lambda: self.OwnCopyMove("COPY"), 2),
               (lambda: self.OwnCopyMove("MOVE"), 2), (self.OwnPropfind, 2),
               (self.OwnLock, 1)]
        ops = shared + own
        funcs = [f for f, _ in ops]
        weights = [w for _, w in ops]
        # Bounded by time and by count.
        for _ in range(1000000):
            if time.monotonic() >= self.deadline:
                break
            self.rng.choices(funcs, weights)[0]()
        if self.conn is not None:
            self.conn.close()


def Walk(tree):
    """Every path below tree (relative, with a leading slash) -> kind."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(tree):
        rel = dirpath[len(tree):]
        for d in dirnames:
            out[rel + "/" + d] = "dir"
        for f in filenames:
            out[rel + "/" + f] = "file"
    return out


def FinalChecks(tree, clients, versions, stats):
    disk = Walk(tree)
    for path in disk:
        if not NAME_RE.match(path.rsplit("/", 1)[-1]):
            stats.Problem("left in the tree: %s" % path)
    for c in clients:
        mine = {p[len(c.root):]: k for p, k in disk.items()
                if p.startswith(c.root + "/")}
        for rel, want in c.model.items():
            if rel not in mine:
                stats.Problem("lost: %s%s" % (c.root, rel))
                continue
            if want == "dir":
                continue
            with open(tree + c.root + rel, "rb") as f:
                body = f.read()
            if want == 0:
                if body:
                    stats.Problem("%s%s: not empty" % (c.root, rel))
            elif CheckWhole(versions, body) or VersionOf(body) != want:
                stats.Problem("%s%s on disk: version %s, want %d" % (
                    c.root, rel, VersionOf(body), want))
        for rel in mine:
            if rel not in c.model and NAME_RE.match(rel.rsplit("/", 1)[-1]):
                stats.Problem("came back: %s%s" % (c.root, rel))
    for path, kind in disk.items():
        if path.startswith("/shared/s") and kind == "file":
            with open(tree + path, "rb") as f:
                bad = CheckWhole(versions, f.read())
            if bad:
                stats.Problem("%s on disk: %s" % (path, bad))


def CheckHolds(holds, stats):
    for path, spans in holds.items():
        spans.sort()
        for (a0, a1, an), (b0, b1, bn) in zip(spans, spans[1:]):
            if b0 < a1:
                stats.Problem("clients %d and %d held %s at once" %
                              (an, bn, path))


def Setup(port, clients):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for path in ["/shared", "/shared/locks"] + ["/c%d" % n
                                                for n in range(clients)]:
        conn.request("MKCOL", PREFIX + path)
        r = conn.getresponse()
        r.read()
        if r.status != 201:
            sys.exit("soak: MKCOL %s gave %d" % (path, r.status))
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--state-db", action="store_true")
    ap.add_argument("--second-port", type=int)
    args = ap.parse_args()

    ports = [args.port] + ([args.second_port] if args.second_port else [])
    print("soak: %d clients for %g s, seed %d%s%s" % (
        args.clients, args.seconds, args.seed,
        ", state database" if args.state_db else "",
        ", half through port %d" % args.second_port if args.second_port
        else ""), flush=True)
    Setup(args.port, args.clients)
    versions, stats = Versions(), Stats()
    holds = collections.defaultdict(list)
    deadline = time.monotonic() + args.seconds
    clients = [
        Client(n, ports[n % len(ports)], versions, stats, args.state_db,
               deadline, args.seed * 1000 + n, holds)
        for n in range(args.clients)
    ]
    threads = [threading.Thread(target=c.Run, daemon=True) for c in clients]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(1, deadline - time.monotonic()) + 120)
    elapsed = time.monotonic() - started
    if any(t.is_alive() for t in threads):
        stats.Problem("a client did not finish within 120 s of the end")
    else:
        FinalChecks(args.tree.rstrip("/"), clients, versions, stats)
    CheckHolds(holds, stats)

    print("soak: %d requests in %.1f s (%.0f/s), %d reconnects" % (
        stats.requests, elapsed, stats.requests / elapsed, stats.reconnects))
    by_method = collections.defaultdict(dict)
    for (method, status), count in stats.replies.items():
        by_method[method][status] = count
    for method in sorted(by_method):
        row = ", ".join("%s: %d" % (s, n) for s, n in sorted(
            by_method[method].items(), key=lambda i: str(i[0])))
        print("  %-9s %s" % (method, row))
    by_status = collections.Counter()
    for (_, status), count in stats.replies.items():
        by_status[status] += count
    print("  replies per status: " + ", ".join(
        "%s: %d" % (s, n) for s, n in sorted(by_status.items(),
                                              key=lambda i: str(i[0]))))
    print("soak: %d problems" % len(stats.problems))
    for p in stats.problems[:40]:
        print("  " + p)
    if len(stats.problems) > 40:
        print("  ... and %d more" % (len(stats.problems) - 40))
    return 1 if stats.problems else 0


if __name__ == "__main__":
    sys.exit(main())
