"""A small FastCGI 1.0 client (Python 3 standard library only) and a way to
start a responder on a Unix socket, for the worker tests and benchmarks.

    worker = StartResponder(binary, socket_path, env)
    with Connection(socket_path) as conn:
        reply = conn.Request(CgiParams("GET", "/dav/a.txt"), keep=True)

A request is sent whole (BEGIN_REQUEST, the PARAMS stream, the STDIN stream)
and its reply read up to END_REQUEST. Every read on the socket has a
time-out, so a silent responder fails the caller instead of hanging it.
"""

import os
import socket
import struct
import subprocess

VERSION = 1
BEGIN_REQUEST = 1
ABORT_REQUEST = 2
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
RESPONDER = 1
KEEP_CONN = 1
# The largest content of one record, kept a multiple of 8 so that no
# record but the last of a stream needs padding.
MAX_CONTENT = 65528


class ProtocolError(Exception):
    """The responder broke the record protocol or closed the connection."""


def Record(kind, content=b"", request_id=1):
    padding = -len(content) % 8
    return (struct.pack(">BBHHBx", VERSION, kind, request_id, len(content),
                        padding) + content + b"\0" * padding)


def Stream(kind, data, request_id=1):
    """DATA as records of KIND, closed by the empty record."""
    records = [
        Record(kind, data[i:i + MAX_CONTENT], request_id)
        for i in range(0, len(data), MAX_CONTENT)
    ]
    records.append(Record(kind, b"", request_id))
    return b"".join(records)


def _Length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def EncodeParams(params):
    out = []
    for name, value in params.items():
        name, value = name.encode(), value.encode()
        out.append(_Length(len(name)) + _Length(len(value)) + name + value)
    return b"".join(out)


def BeginRequest(keep, request_id=1):
    body = struct.pack(">HB5x", RESPONDER, KEEP_CONN if keep else 0)
    return Record(BEGIN_REQUEST, body, request_id)


def CgiParams(method, uri, headers=None, body=b"", host="127.0.0.1"):
    """The parameters a web server sends for METHOD on URI under /dav."""
    path = uri.split("?", 1)[0]
    params = {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_SOFTWARE": "fcgi_client",
        "SERVER_NAME": host,
        "SERVER_PORT": "80",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "40000",
        "REQUEST_METHOD": method,
        "REQUEST_URI": uri,
        "SCRIPT_NAME": "/dav",
        "PATH_INFO": path[len("/dav"):],
        "QUERY_STRING": uri.split("?", 1)[1] if "?" in uri else "",
        "HTTP_HOST": host,
    }
    if body or method in ("PUT", "PROPFIND", "PROPPATCH", "LOCK"):
        params["CONTENT_LENGTH"] = str(len(body))
    for name, value in (headers or {}).items():
        key = name.upper().replace("-", "_")
        if key == "CONTENT_TYPE":
            params["CONTENT_TYPE"] = value
        else:
            params["HTTP_" + key] = value
    return params


class Reply:
    """A responder's answer: the CGI status and header block, the body,
    what went to FCGI_STDERR, and END_REQUEST's two statuses."""

    def __init__(self, stdout, stderr, app_status, protocol_status):
        self.stderr = stderr
        self.app_status = app_status
        self.protocol_status = protocol_status
        head, sep, self.body = stdout.partition(b"\r\n\r\n")
        if not sep:
            head, sep, self.body = stdout.partition(b"\n\n")
        self.headers = {}
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        status = self.headers.get("status", "200")
        self.status = int(status.split()[0]) if status[:3].isdigit() else 0


class Connection:
    """One connection to a responder on a Unix socket."""

    def __init__(self, path, timeout=20.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.Close()

    def Close(self):
        self.reader.close()
        self.sock.close()

    def Abort(self):
        """Goes away at once: a reset, not an orderly end, so that the
        responder's next write fails instead of filling a buffer."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             struct.pack("ii", 1, 0))
        self.Close()

    def Send(self, data):
        self.sock.sendall(data)

    def SendRequest(self, params, body=b"", keep=False, request_id=1):
        self.Send(
            BeginRequest(keep, request_id) +
            Stream(PARAMS, EncodeParams(params), request_id) +
            Stream(STDIN, body, request_id))

    def ReadRecord(self):
        """(type, request id, content) of the next record."""
        header = self.reader.read(8)
        if len(header) < 8:
            raise ProtocolError("connection closed before a record header")
        version, kind, request_id, length, padding = struct.unpack(
            ">BBHHBx", header)
        if version != VERSION:
            raise ProtocolError("record of version %d" % version)
        content = self.reader.read(length + padding)
        if len(content) < length + padding:
            raise ProtocolError("connection closed inside a record")
        return kind, request_id, content[:length]

    def ReadReply(self, request_id=1, stdout_limit=None):
        """The records up to END_REQUEST. With STDOUT_LIMIT, stops as soon
        as that many bytes of FCGI_STDOUT came and returns None."""
        stdout, stderr = [], []
        received = 0
        while True:
            kind, rid, content = self.ReadRecord()
            if rid != request_id:
                raise ProtocolError("record for request %d" % rid)
            if kind == STDOUT:
                stdout.append(content)
                received += len(content)
                if stdout_limit is not None and received >= stdout_limit:
                    return None
            elif kind == STDERR:
                stderr.append(content)
            elif kind == END_REQUEST:
                app_status, protocol_status = struct.unpack(">IB3x", content)
                return Reply(b"".join(stdout), b"".join(stderr), app_status,
                             protocol_status)
            else:
                raise ProtocolError("unexpected record type %d" % kind)

    def Request(self, params, body=b"", keep=False):
        self.SendRequest(params, body, keep)
        return self.ReadReply()

    def AtEnd(self):
        """True when the responder closed its side (reads end of file)."""
        return self.reader.read(1) == b""


def StartResponder(binary, path, env, user=None, log=None):
    """Starts BINARY as a FastCGI responder: a socket listening at PATH on
    its descriptor 0, environment ENV, as USER ((uid, gid)) when given, its
    standard error into the open file LOG (else discarded). Returns the
    Popen; its pid is the responder's own."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(path)
        listener.listen(64)
        if user is not None:
            os.chown(path, user[0], user[1])

        def Drop():
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])

        return subprocess.Popen([binary],
                                stdin=listener.fileno(),
                                stdout=subprocess.DEVNULL,
                                stderr=log or subprocess.DEVNULL,
                                env=env,
                                preexec_fn=Drop if user is not None else None)
    finally:
        # The responder holds its own copy.
        listener.close()
