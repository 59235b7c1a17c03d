"""A small client of the DevTools protocol over --remote-debugging-pipe.

Chromium reads commands from descriptor 3 and writes replies and events to
descriptor 4, each message JSON ended by a NUL byte. Nothing else is
needed: no WebSocket, no driver package, nothing fetched at test time, and
no driver whose version must match the browser's.

One thread reads the pipe. Replies go to the command that waits for them;
events are kept for wait_event, and JavaScript dialogs (alert, confirm,
prompt) are answered on that thread at once from a queue of answers the
test gives, since a page blocked in a dialog answers nothing else.
"""

import fcntl
import json
import os
import subprocess
import threading
import time


class CdpError(Exception):
    pass


class Browser:
    def __init__(self, executable, user_data_dir, log_path, extra_args=()):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        args = [
            executable,
            "--headless",
            "--remote-debugging-pipe",
            "--user-data-dir=" + user_data_dir,
            # Without these Chromium reaches for the network on its own at
            # start and now and then: nothing but loopback is there.
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--window-size=1100,760",
        ]
        # The sandbox refuses to start as root; as anyone else it stays.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.extend(extra_args)
        args.append("about:blank")

        # The browser's ends go to descriptors 3 and 4 in the child, from
        # descriptors above 9 so that neither move clobbers the other end.
        # Every other descriptor of this process is close-on-exec.
        reads = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD_CLOEXEC, 10)
        writes = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_browser_r)
        os.close(from_browser_w)
        to_browser_r, from_browser_w = reads, writes

        def arrange():
            os.dup2(reads, 3)
            os.dup2(writes, 4)

        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=self._log,
            preexec_fn=arrange,
            close_fds=False,
        )
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._out = to_browser_w
        self._in = from_browser_r
        self._write_lock = threading.Lock()
        self._cond = threading.Condition()
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._dialogs = []  # every dialog opened: (type, message)
        self._answers = []  # (accept, prompt_text) for the next dialogs
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    # -- the pipe ---------------------------------------------------------

    def _write(self, message):
        data = json.dumps(message).encode() + b"\0"
        with self._write_lock:
            view = memoryview(data)
            while view:
                n = os.write(self._out, view)
                view = view[n:]

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self._in, 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                self._dispatch(json.loads(raw))
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _dispatch(self, message):
        if message.get("method") == "Page.javascriptDialogOpening":
            params = message["params"]
            with self._cond:
                self._dialogs.append((params["type"], params["message"]))
                answer = self._answers.pop(0) if self._answers else (False, "")
            reply = {"accept": answer[0]}
            if params["type"] == "prompt":
                reply["promptText"] = answer[1]
            self._send_only("Page.handleJavaScriptDialog", reply,
                            message.get("sessionId"))
        with self._cond:
            if "id" in message:
                self._replies[message["id"]] = message
            else:
                self._events.append(message)
            self._cond.notify_all()

    def _send_only(self, method, params, session):
        with self._cond:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._write(message)
        return ident

    # -- commands and events ----------------------------------------------

    def send(self, method, params=None, session=None, timeout=30):
        ident = self._send_only(method, params, session)
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise CdpError("no reply to %s" % method)
                self._cond.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise CdpError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def wait_event(self, method, session=None, timeout=30, since=0):
        """The first event named method (of session) from index since on;
        returns (event, index after it)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(since, len(self._events)):
                    e = self._events[i]
                    if e.get("method") == method and (
                            session is None or e.get("sessionId") == session):
                        return e, i + 1
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise CdpError("no event %s" % method)
                self._cond.wait(left)

    def event_count(self):
        with self._cond:
            return len(self._events)

    def events(self, since=0):
        """The events that came from index since on."""
        with self._cond:
            return list(self._events[since:])

    def answer_dialogs(self, *answers):
        """Queues answers, (accept, prompt text), for the next dialogs."""
        with self._cond:
            self._answers.extend(answers)

    def dialogs(self):
        with self._cond:
            return list(self._dialogs)

    def new_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"})
        attached = self.send("Target.attachToTarget", {
            "targetId": target["targetId"],
            "flatten": True
        })
        return Page(self, attached["sessionId"], target["targetId"])

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except CdpError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for fd in (self._out, self._in):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()


class Page:
    def __init__(self, browser, session, target):
        self.browser = browser
        self.session = session
        self.target = target
        for domain in ("Page", "Runtime", "Network", "DOM"):
            self.send(domain + ".enable")

    def send(self, method, params=None, timeout=30):
        return self.browser.send(method, params, self.session, timeout)

    def navigate(self, url, timeout=30):
        since = self.browser.event_count()
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise CdpError("navigating to %s: %s" % (url, result["errorText"]))
        self.browser.wait_event("Page.loadEventFired", self.session, timeout,
                                since)

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression (awaited when a promise)."""
        result = self.send(
            "Runtime.evaluate", {
                "expression": expression,
                "awaitPromise": True,
                "returnByValue": True,
            }, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details
            raise CdpError("evaluating %s: %s" % (expression[:80], text))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20, interval=0.05):
        """Polls until expression is truthy; returns its value, or None."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                return None
            time.sleep(interval)

    def set_files(self, selector, paths):
        """Chooses files in a file input, as the picker would."""
        root = self.send("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
        node = self.send("DOM.querySelector", {
            "nodeId": root,
            "selector": selector
        })["nodeId"]
        if not node:
            raise CdpError("no element " + selector)
        self.send("DOM.setFileInputFiles", {"nodeId": node, "files": paths})

    def screenshot(self, path):
        import base64
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
