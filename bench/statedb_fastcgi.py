#!/usr/bin/env python3
"""Per-request cost of the state database in FastCGI mode: two resident
folvane workers on Unix sockets, one with FOLVANE_STATE_DB in its
environment and one without, driven side by side in one loop, and the
median wall time of each request kind in each mode.

    statedb_fastcgi.py BINARY WORK_DIR RUNS

Each round, in both modes (their order alternating by round): LOCK of a
file, PUT of 13 bytes to it and UNLOCK; then OPTIONS and GET, which never
open the database. With the database the PUT carries the lock's token in
its If header and the UNLOCK removes the lock; without it a lock ends with
its request, so the PUT goes without If and the UNLOCK finds no lock (409),
as in bench/statedb_run.c. Each worker is asked over one kept connection
(FCGI_KEEP_CONN), so the time is the worker's and the client's, not
connection set-up's. Every reply's status is checked, so a mode that fails
does not pass for a fast one. The time runs from the first byte of the
request sent to END_REQUEST read.
"""

import os
import statistics
import sys
import time

sys.path.insert(
    0,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                 "fastcgi"))
import fcgi_client  # noqa: E402

LOCKINFO = (
    b'<?xml version="1.0" encoding="utf-8"?>\n'
    b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
    b"<D:locktype><D:write/></D:locktype>"
    b"<D:owner>bench</D:owner></D:lockinfo>")
KINDS = ("LOCK", "PUT", "UNLOCK", "OPTIONS", "GET")
MODES = ("without", "with")


def main():
    if len(sys.argv) != 4:
        print("usage: statedb_fastcgi.py BINARY WORK_DIR RUNS", file=sys.stderr)
        return 2
    binary, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    user = (65534, 65534) if os.geteuid() == 0 else None
    tree = os.path.join(work, "fcgi-tree")
    state = os.path.join(work, "fcgi-state")
    os.makedirs(tree)
    os.makedirs(state)
    for name in ("m.txt", "d.txt"):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(b"hello, world\n")
    if user is not None:
        # The worker, run as nobody, must reach the work directory and
        # write the tree and the database's directory.
        os.chmod(work, 0o755)
        for path in (tree, state) + tuple(
                os.path.join(tree, n) for n in os.listdir(tree)):
            os.chown(path, *user)

    workers, conns = [], []
    try:
        for mode in range(2):
            env = {
                "PATH": "/usr/bin:/bin",
                "FOLVANE_DIR": tree,
                "FOLVANE_URL_PREFIX": "/dav",
            }
            if mode:
                env["FOLVANE_STATE_DB"] = os.path.join(state, "locks.db")
            path = os.path.join(work, "worker-%s.socket" % MODES[mode])
            workers.append(fcgi_client.StartResponder(binary, path, env, user))
            conns.append(fcgi_client.Connection(path))
        samples = {(k, m): [] for k in KINDS for m in range(2)}

        def Timed(mode, kind, method, uri, want, headers=None, body=b""):
            params = fcgi_client.CgiParams(method, uri, headers, body)
            start = time.perf_counter()
            reply = conns[mode].Request(params, body, keep=True)
            ms = (time.perf_counter() - start) * 1000
            if reply.status != want:
                raise SystemExit(
                    "%s (%s database): %d, want %d: %s" %
                    (kind, MODES[mode], reply.status, want,
                     reply.stderr.decode(errors="replace")[:300]))
            samples[(kind, mode)].append(ms)
            return reply

        for round_ in range(runs):
            for i in range(2):
                mode = (round_ + i) % 2
                uri = "/dav/d.txt" if mode else "/dav/m.txt"
                reply = Timed(mode, "LOCK", "LOCK", uri, 200, {
                    "Timeout": "Second-600",
                    "Content-Type": "application/xml"
                }, LOCKINFO)
                token = reply.headers.get("lock-token", "<none>")
                Timed(mode, "PUT", "PUT", uri, 201,
                      {"If": "(%s)" % token} if mode else None,
                      b"hello, world\n")
                Timed(mode, "UNLOCK", "UNLOCK", uri, 204 if mode else 409,
                      {"Lock-Token": token})
            for kind in ("OPTIONS", "GET"):
                for i in range(2):
                    mode = (round_ + i) % 2
                    Timed(mode, kind, kind,
                          "/dav/" if kind == "OPTIONS" else "/dav/m.txt", 200)
    finally:
        for conn in conns:
            conn.Close()
        for worker in workers:
            worker.terminate()
            worker.wait(timeout=10)

    print("FastCGI: one resident worker per mode, %d rounds, median ms" % runs)
    print("%-8s %12s %12s %12s" % ("request", "without ms", "with ms",
                                   "added ms"))
    for kind in KINDS:
        without = statistics.median(samples[(kind, 0)])
        with_db = statistics.median(samples[(kind, 1)])
        print("%-8s %12.3f %12.3f %+12.3f" %
              (kind, without, with_db, with_db - without))
    return 0


if __name__ == "__main__":
    sys.exit(main())
