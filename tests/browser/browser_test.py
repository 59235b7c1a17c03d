#!/usr/bin/env python3
"""The collection page in a real browser: headless Chromium, driven over
the DevTools protocol (cdp.py), against folvane behind a web server with
FOLVANE_BROWSER on.

    browser_test.py --url http://127.0.0.1:PORT/dav/ --tree TREE --work DIR
                    [--chromium PATH] [--screenshots DIR]

It fills TREE (served at --url) itself, then, as a person would: reads the
list and follows its links, with and without JavaScript; uploads two files
at once through the picker (one of 20 MiB, with the upload throttled so
that its progress shows) and one by dropping it on the page; makes a
folder, renames, deletes, and sees refusals with their status and reason;
and a page of another origin tries to write and read through the browser
and fails. Each result is checked on disk. Screenshots of the list and of
the upload in progress go to DIR (and --screenshots). The last line is
"browser: N passed, N failed, N skipped"; exit status 77 means Chromium
could not run here at all (the reason printed before).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

HOSTILE = '"><img src=x onerror=alert(1)>'
# A name the server keeps for its own temporary files: never listed, and
# refused to every request.
RESERVED = ".folvane-0123456789abcdef"
BIG = 20 * 1024 * 1024
# Slow enough that the 20 MiB upload takes about three seconds.
THROTTLE = 7 * 1024 * 1024

passed = failed = skipped = 0


def report(name, problems, evidence=""):
    global passed, failed
    if not problems:
        passed += 1
        print("ok   " + name, flush=True)
        return
    failed += 1
    print("FAIL " + name)
    for p in problems if isinstance(problems, list) else [problems]:
        print("       " + p)
    if evidence:
        for line in str(evidence).splitlines()[:40]:
            print("       | " + line)
    sys.stdout.flush()


def check(name, condition, problem, evidence=""):
    report(name, [] if condition else [problem], evidence)
    return condition


def wait_until(predicate, timeout=20, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def href_of(url_path):
    """A URL path encoded as the server encodes the hrefs of PROPFIND."""
    return urllib.parse.quote(url_path, safe="-._~$&+,/:;=@")


def sort_key(entry):
    """Collections first, then ASCII case aside, bytes breaking ties."""
    raw = entry[0].encode("utf-8", "surrogateescape")
    return (not entry[1], raw.lower(), raw)


def listing(directory):
    """(name, is_dir, size, mtime) of what the page should list, in its
    order."""
    entries = []
    with os.scandir(directory) as it:
        for e in it:
            if e.name.startswith(".folvane-"):
                continue
            st = e.stat()
            entries.append((e.name, e.is_dir(), st.st_size, int(st.st_mtime)))
    return sorted(entries, key=sort_key)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def fetch(url, method="GET", headers=None):
    request = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def fill_tree(tree):
    """The served tree, owned by the tree's owner (the server's user)."""
    owner = os.stat(tree)
    files = {
        "notes.txt": b"shopping: bread, tea\n",
        "b.txt": b"bee\n",
        "a&b's.txt": b"quotes and ampersands\n",
        "r\u00e9sum\u00e9.pdf": b"%PDF-1.4 not really\n",
        "photo 2024 (1).jpg": os.urandom(3 * 1024 * 1024 + 512),
        HOSTILE: b"a file whose name is markup\n",
        RESERVED: b"half of another request's upload\n",
        "Documents/inner.txt": b"inside\n",
    }
    for d in ("Documents", "archive", "Zebra"):
        os.mkdir(os.path.join(tree, d))
    for name, content in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(content)
    for root, dirs, names in os.walk(tree):
        for n in dirs + names:
            os.chown(os.path.join(root, n), owner.st_uid, owner.st_gid)


# What the page shows, read from its DOM.
ROWS_JS = """
Array.from(document.querySelectorAll('#list tbody tr[data-name]')).map(
  function (tr) {
    var a = tr.querySelector('td.name a'), t = tr.querySelector('time');
    return {name: tr.dataset.name, kind: tr.className,
            href: a.getAttribute('href'), text: a.textContent,
            size: tr.querySelector('td.size').getAttribute('title'),
            time: t ? t.getAttribute('datetime') : null};
  })
"""


def page_rows(page):
    return page.evaluate(ROWS_JS)


def expected_rows(tree, base):
    rows = []
    for name, is_dir, size, mtime in listing(tree):
        rows.append({
            "name": name,
            "kind": "dir" if is_dir else "file",
            "href": href_of(base + name + ("/" if is_dir else "")),
            "text": name,
            "size": None if is_dir else "%d bytes" % size,
            "time": utc(mtime),
        })
    return rows


def names_shown(page):
    return [r["name"] for r in page_rows(page)]


def click_row_button(page, name, action):
    """Clicks Rename or Delete in the row of name; False without that row."""
    return page.evaluate(
        "(function () { var rows = document.querySelectorAll("
        "'#list tbody tr[data-name]'); for (var i = 0; i < rows.length; ++i) {"
        " if (rows[i].dataset.name === %s) { rows[i].querySelector("
        "'button[data-act=%s]').click(); return true; } } return false; })()" %
        (json.dumps(name), action))


def status_line(page):
    return page.evaluate("document.getElementById('status').textContent")


def center_of(page, selector):
    root = page.send("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
    node = page.send("DOM.querySelector", {
        "nodeId": root,
        "selector": selector
    })["nodeId"]
    quad = page.send("DOM.getBoxModel", {"nodeId": node})["model"]["content"]
    return (quad[0] + quad[4]) / 2, (quad[1] + quad[5]) / 2


def click_at(page, x, y):
    for kind in ("mousePressed", "mouseReleased"):
        page.send("Input.dispatchMouseEvent", {
            "type": kind,
            "x": x,
            "y": y,
            "button": "left",
            "clickCount": 1
        })


class LoopbackSite:
    """A small web server on another port of loopback: another origin."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.BaseHTTPRequestHandler):

    def log_message(self, *args):
        pass


def hostile_page(target, control):
    """The page of another origin: its script tries to change and read
    the tree through the visitor's browser, and, to show that the browser
    would let it where a server allows it, to write to a control server
    that sends the CORS fields folvane never sends."""
    script = """
window.results = {};
function attempt(name, url, init) {
  return fetch(url, init).then(function (r) {
    results[name] = 'status ' + r.status;
  }, function (e) { results[name] = 'refused: ' + e.name; });
}
Promise.all([
  attempt('PUT', %(t)s + 'evil.txt', {method: 'PUT', body: 'pwned'}),
  attempt('MKCOL', %(t)s + 'evil-folder/', {method: 'MKCOL'}),
  attempt('DELETE', %(t)s + 'notes.txt', {method: 'DELETE'}),
  attempt('MOVE', %(t)s + 'b.txt', {method: 'MOVE',
      headers: {'Destination': %(t)s + 'moved.txt'}}),
  attempt('read the list', %(t)s, {}),
  attempt('POST without a preflight', %(t)s + 'notes.txt',
      {method: 'POST', body: 'x', headers: {'Content-Type': 'text/plain'}}),
  attempt('PUT to a server that allows it', %(c)s + 'evil.txt',
      {method: 'PUT', body: 'allowed'}),
]).then(function () { window.finished = true; });
""" % {"t": json.dumps(target), "c": json.dumps(control)}
    body = ("<!DOCTYPE html><title>elsewhere</title><script>%s</script>" %
            script).encode()

    class Handler(QuietHandler):

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class AllowingHandler(QuietHandler):
    """Answers any origin's preflight and PUT as a CORS server does."""

    def allow(self, status):
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "PUT")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_OPTIONS(self):
        self.allow(204)

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.allow(201)


def run(args, browser):
    tree = args.tree
    url = args.url
    parts = urllib.parse.urlsplit(url)
    base = parts.path  # "/dav/"
    origin = parts.scheme + "://" + parts.netloc
    shots = os.path.join(args.work, "screenshots")
    os.makedirs(shots, exist_ok=True)
    local = os.path.join(args.work, "local")
    os.makedirs(local, exist_ok=True)
    fill_tree(tree)

    page = browser.new_page()
    # Set before any page script runs: what the policy refused, and every
    # exception, are kept where the test reads them.
    page.send(
        "Page.addScriptToEvaluateOnNewDocument", {
            "source":
                "window.__violations = [];"
                "document.addEventListener('securitypolicyviolation',"
                " function (e) { window.__violations.push("
                "e.violatedDirective + ' ' + e.blockedURI); });"
        })
    exceptions_from = browser.event_count()

    # -- the list --------------------------------------------------------
    page.navigate(url)
    check("the page's script runs (the policy names it)",
          page.evaluate("document.documentElement.classList.contains"
                        "('scripted')"), "no 'scripted' class on <html>")
    check("the policy refused nothing on the page",
          page.evaluate("window.__violations.length") == 0,
          "violations", page.evaluate("window.__violations"))
    want = expected_rows(tree, base)
    got = page_rows(page)
    check("the rows are the directory's: names, links, sizes, times, order",
          got == want, "rows differ",
          "got:\n" + json.dumps(got, indent=1, ensure_ascii=False) +
          "\nwant:\n" + json.dumps(want, indent=1, ensure_ascii=False))
    check("the hidden temporary name is not listed",
          RESERVED not in names_shown(page), "listed")
    summary = page.evaluate("document.getElementById('summary').textContent")
    folders = sum(1 for r in want if r["kind"] == "dir")
    check("the summary counts the rows",
          summary == "%d folders, %d files" % (folders, len(want) - folders),
          "summary is " + repr(summary))
    check(
        "the hostile name is shown as text, and no script of it ran",
        page.evaluate("document.images.length") == 0 and HOSTILE in [
            r["text"] for r in got
        ] and not [d for d in browser.dialogs() if d[0] == "alert"],
        "an image or an alert", browser.dialogs())
    page.screenshot(os.path.join(shots, "collection-list.png"))

    # The header fields, and the digests in the policy, as any client
    # sees them; no CORS field anywhere.
    status, headers, body = fetch(url)
    text = body.decode()
    digests = {}
    for tag in ("script", "style"):
        inline = re.search("<%s>(.*?)</%s>" % (tag, tag), text, re.S).group(1)
        digests[tag] = base64.b64encode(
            hashlib.sha256(inline.encode()).digest()).decode()
    policy = headers.get("Content-Security-Policy", "")
    check(
        "the policy allows the inline script and style by their digests",
        policy == ("default-src 'none'; script-src 'sha256-%s'; style-src "
                   "'sha256-%s'; connect-src 'self'; form-action 'none'; "
                   "base-uri 'none'; frame-ancestors 'none'" %
                   (digests["script"], digests["style"])), "policy",
        policy)
    check("the page says nosniff",
          headers.get("X-Content-Type-Options") == "nosniff", "header",
          str(headers))
    cors = []
    for method, path in (("GET", base), ("OPTIONS", base),
                         ("OPTIONS", base + "notes.txt"),
                         ("PROPFIND", base), ("GET", base + "notes.txt")):
        _, h, _ = fetch(origin + path, method,
                        {"Origin": "http://evil.example", "Depth": "0"})
        cors += [method + " " + path + ": " + k for k in h.keys()
                 if k.lower().startswith("access-control-")]
    check("no reply carries a CORS field", not cors, "fields", "\n".join(cors))
    status, headers, body = fetch(origin + base + "notes.txt")
    check(
        "GET of a file is the file, not wrapped",
        status == 200 and body == b"shopping: bread, tea\n" and
        headers.get("Content-Type", "").startswith("text/plain") and
        "Content-Security-Policy" not in headers, "reply",
        "%d %s %r" % (status, headers, body))

    # Following links: into a folder (the address without its slash too),
    # and back by the path above the list.
    page.navigate(origin + base + "Documents")
    inner = names_shown(page)
    heading = page.evaluate("document.querySelector('h1').textContent")
    check("a folder's page works at its address without the slash",
          inner == ["inner.txt"] and heading == base + "Documents/",
          "rows %r, heading %r" % (inner, heading))
    since = browser.event_count()
    x, y = center_of(page, "h1 a")
    click_at(page, x, y)
    browser.wait_event("Page.loadEventFired", page.session, 10, since)
    check("the path's first link leads back to the root",
          page.evaluate("location.pathname") == base and
          names_shown(page) == [r["name"] for r in want],
          "at " + str(page.evaluate("location.href")))
    since = browser.event_count()
    x, y = center_of(page, 'tr[data-name="Documents"] td.name a')
    click_at(page, x, y)
    browser.wait_event("Page.loadEventFired", page.session, 10, since)
    check("a folder's link opens it",
          page.evaluate("location.pathname") == base + "Documents/" and
          names_shown(page) == ["inner.txt"],
          "at " + str(page.evaluate("location.href")))
    page.navigate(url)

    # -- uploads ---------------------------------------------------------
    small = os.path.join(local, "hello upload.txt")
    big = os.path.join(local, "big 20MiB.bin")
    with open(small, "wb") as f:
        f.write(b"hello from the browser\n")
    with open(big, "wb") as f:
        f.write(os.urandom(BIG))
    page.send("Network.emulateNetworkConditions", {
        "offline": False,
        "latency": 0,
        "downloadThroughput": -1,
        "uploadThroughput": THROTTLE
    })
    page.set_files("#pick", [small, big])
    progress_js = (
        "(function () { var items = document.querySelectorAll('#uploads li');"
        " for (var i = 0; i < items.length; ++i) {"
        " if (items[i].querySelector('.file').textContent === %s) {"
        " return items[i].querySelector('progress').value; } } return -1; })()"
        % json.dumps(os.path.basename(big)))
    midway = page.wait_for("(function () { var v = %s;"
                           " return v > 0.25 && v < 0.75 ? v : 0; })()" %
                           progress_js,
                           timeout=30)
    if midway:
        page.screenshot(os.path.join(shots, "collection-upload.png"))
    check("the progress bar moves while the 20 MiB file goes up",
          bool(midway), "never between 25 %% and 75 %%: %r" %
          page.evaluate(progress_js))
    done = page.wait_for(
        "document.querySelectorAll('#uploads li.done').length === 2",
        timeout=40)
    page.send("Network.emulateNetworkConditions", {
        "offline": False,
        "latency": 0,
        "downloadThroughput": -1,
        "uploadThroughput": -1
    })
    on_disk = [os.path.join(tree, os.path.basename(p)) for p in (small, big)]
    check(
        "both uploads of the picker reach the disk whole",
        done and all(os.path.exists(p) for p in on_disk) and
        sha256_file(on_disk[0]) == sha256_file(small) and
        sha256_file(on_disk[1]) == sha256_file(big), "uploads",
        page.evaluate("document.getElementById('uploads').innerText"))
    check("the list shows the uploads",
          wait_until(lambda: page_rows(page) == expected_rows(tree, base), 10),
          "rows", json.dumps(page_rows(page), indent=1, ensure_ascii=False))

    # Dropping a file on the page, as from a file manager.
    dropped = os.path.join(local, "dropped file.txt")
    with open(dropped, "wb") as f:
        f.write(b"dropped on the page\n")
    data = {"items": [], "files": [dropped], "dragOperationsMask": 1}
    for kind in ("dragEnter", "dragOver", "drop"):
        page.send("Input.dispatchDragEvent", {
            "type": kind,
            "x": 500,
            "y": 300,
            "data": data
        })
    target = os.path.join(tree, "dropped file.txt")
    check(
        "a dropped file is uploaded",
        wait_until(lambda: os.path.exists(target) and sha256_file(target) ==
                   sha256_file(dropped), 10), "not on disk",
        page.evaluate("document.getElementById('uploads').innerText"))

    # A refused upload: the name is the server's own.
    reserved = os.path.join(local, RESERVED)
    with open(reserved, "wb") as f:
        f.write(b"an upload the server refuses\n")
    page.set_files("#pick", [reserved])
    failed_item = page.wait_for(
        "(function () { var f = document.querySelector('#uploads li.failed');"
        " return f ? f.innerText : ''; })()",
        timeout=10)
    with open(os.path.join(tree, RESERVED), "rb") as f:
        kept = f.read() == b"half of another request's upload\n"
    check(
        "a refused upload shows its status and reason, and changes nothing",
        bool(failed_item) and "403 Forbidden" in failed_item and
        "403 Forbidden" in status_line(page) and kept, "shown",
        "%r / %r" % (failed_item, status_line(page)))

    # An upload onto a listed name asks first; declined, nothing is sent.
    again = os.path.join(local, "notes.txt")
    with open(again, "wb") as f:
        f.write(b"an upload that would replace the notes\n")
    dialogs_before = len(browser.dialogs())
    items_before = page.evaluate("document.querySelectorAll('#uploads li')"
                                 ".length")
    browser.answer_dialogs((False, ""))
    page.set_files("#pick", [again])
    asked = wait_until(lambda: len(browser.dialogs()) > dialogs_before, 5)
    time.sleep(0.3)
    with open(os.path.join(tree, "notes.txt"), "rb") as f:
        notes_kept = f.read() == b"shopping: bread, tea\n"
    check(
        "an upload onto a listed name asks first, and a refusal sends "
        "nothing", asked and browser.dialogs()[-1][0] == "confirm" and
        notes_kept and page.evaluate(
            "document.querySelectorAll('#uploads li').length") == items_before,
        "dialogs", browser.dialogs())

    # -- folders, renaming, deleting --------------------------------------
    page.evaluate("document.getElementById('folder').value = 'New folder';"
                  "document.getElementById('mkcol').requestSubmit()")
    check(
        "a new folder is made and listed",
        wait_until(lambda: os.path.isdir(os.path.join(tree, "New folder")))
        and page.wait_for(
            "!!document.querySelector('tr.dir[data-name=\"New folder\"]')"),
        "folder", status_line(page))

    browser.answer_dialogs((True, "renamed upload.txt"))
    click_row_button(page, "hello upload.txt", "rename")
    check(
        "rename moves the file on disk and in the list",
        wait_until(lambda: os.path.exists(
            os.path.join(tree, "renamed upload.txt")) and not os.path.exists(
                os.path.join(tree, "hello upload.txt"))) and
        page.wait_for("!!document.querySelector('tr[data-name=\"renamed "
                      "upload.txt\"]') && !document.querySelector("
                      "'tr[data-name=\"hello upload.txt\"]')"), "rename",
        status_line(page))

    browser.answer_dialogs((True, "b.txt"))
    click_row_button(page, "notes.txt", "rename")
    shown = page.wait_for(
        "(function () { var s = document.getElementById('status');"
        " return s.className === 'failed' ? s.textContent : ''; })()")
    with open(os.path.join(tree, "b.txt"), "rb") as f:
        b_kept = f.read() == b"bee\n"
    check(
        "a rename onto a taken name is refused, shown with status and "
        "reason, and replaces nothing", bool(shown) and
        "412 Precondition Failed" in shown and b_kept and
        os.path.exists(os.path.join(tree, "notes.txt")), "status",
        repr(shown))

    dialogs_before = len(browser.dialogs())
    browser.answer_dialogs((False, ""))
    click_row_button(page, "b.txt", "delete")
    asked = wait_until(lambda: len(browser.dialogs()) > dialogs_before, 5)
    time.sleep(0.3)
    check(
        "delete asks first, and a refusal keeps the file", asked and
        browser.dialogs()[-1][0] == "confirm" and
        os.path.exists(os.path.join(tree, "b.txt")) and
        "b.txt" in names_shown(page), "dialogs", browser.dialogs())

    browser.answer_dialogs((True, ""))
    click_row_button(page, "b.txt", "delete")
    browser.answer_dialogs((True, ""))
    click_row_button(page, "Documents", "delete")
    check(
        "delete removes a file and a folder with its content",
        wait_until(lambda: not os.path.exists(os.path.join(tree, "b.txt")) and
                   not os.path.exists(os.path.join(tree, "Documents"))) and
        page.wait_for("!document.querySelector('tr[data-name=\"b.txt\"]') &&"
                      " !document.querySelector('tr[data-name=\"Documents\"]"
                      "')"), "still there", status_line(page))
    check("after it all the list is the directory's",
          wait_until(lambda: page_rows(page) == expected_rows(tree, base), 10),
          "rows", json.dumps(page_rows(page), indent=1, ensure_ascii=False))
    check(
        "no script error and no policy refusal on the page",
        page.evaluate("window.__violations.length") == 0 and not [
            e for e in browser.events(exceptions_from)
            if e.get("method") == "Runtime.exceptionThrown" and
            e.get("sessionId") == page.session
        ], "violations", page.evaluate("window.__violations"))
    check("no alert ever opened",
          not [d for d in browser.dialogs() if d[0] == "alert"], "dialogs",
          browser.dialogs())

    # -- without JavaScript ------------------------------------------------
    plain = browser.new_page()
    plain.send("Emulation.setScriptExecutionDisabled", {"value": True})
    plain.navigate(url)
    root = plain.send("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
    plain_names = []
    for node in plain.send("DOM.querySelectorAll", {
            "nodeId": root,
            "selector": "#list tbody tr[data-name]"
    })["nodeIds"]:
        flat = plain.send("DOM.getAttributes", {"nodeId": node})["attributes"]
        plain_names.append(dict(zip(flat[::2], flat[1::2]))["data-name"])
    html_node = plain.send("DOM.querySelector", {
        "nodeId": root,
        "selector": "html"
    })["nodeId"]
    flat = plain.send("DOM.getAttributes", {"nodeId": html_node})["attributes"]
    html_class = dict(zip(flat[::2], flat[1::2])).get("class", "")
    plain.send("CSS.enable")
    tools = plain.send("DOM.querySelector", {
        "nodeId": root,
        "selector": "#tools"
    })["nodeId"]
    style = plain.send("CSS.getComputedStyleForNode",
                       {"nodeId": tools})["computedStyle"]
    display = [p["value"] for p in style if p["name"] == "display"]
    shown_names = [r["name"] for r in expected_rows(tree, base)]
    check(
        "without JavaScript the list reads the same and the controls are "
        "hidden", plain_names == shown_names and display == ["none"] and
        "scripted" not in html_class,
        "names %r, display %r, class %r" % (plain_names, display, html_class))
    plain.screenshot(os.path.join(shots, "collection-without-javascript.png"))
    since = browser.event_count()
    x, y = center_of(plain, 'tr[data-name="archive"] td.name a')
    click_at(plain, x, y)
    browser.wait_event("Page.loadEventFired", plain.session, 10, since)
    history = plain.send("Page.getNavigationHistory")
    now = history["entries"][history["currentIndex"]]["url"]
    check("without JavaScript a folder's link opens it",
          now == origin + base + "archive/", "at " + now)

    # -- another origin ---------------------------------------------------
    control = LoopbackSite(AllowingHandler)
    site = LoopbackSite(hostile_page(url, control.url))
    try:
        other = browser.new_page()
        other.navigate(site.url)
        other.wait_for("window.finished === true", timeout=15)
        results = other.evaluate("window.results") or {}
    finally:
        site.close()
        control.close()
    print("browser: what the page of another origin got: " +
          json.dumps(results, sort_keys=True))
    check("the browser lets another origin write where a server allows it",
          results.get("PUT to a server that allows it") == "status 201",
          "results", json.dumps(results, indent=1))
    writes = {k: v for k, v in results.items() if k in
              ("PUT", "MKCOL", "DELETE", "MOVE")}
    untouched = (not os.path.exists(os.path.join(tree, "evil.txt")) and
                 not os.path.exists(os.path.join(tree, "evil-folder")) and
                 not os.path.exists(os.path.join(tree, "moved.txt")) and
                 os.path.exists(os.path.join(tree, "notes.txt")))
    check(
        "a page of another origin cannot write through the browser",
        len(writes) == 4 and
        all(v.startswith("refused") for v in writes.values()) and untouched,
        "results", json.dumps(results, indent=1))
    check(
        "nor read the list, nor the reply to a POST it may send",
        results.get("read the list", "").startswith("refused") and
        results.get("POST without a preflight", "").startswith("refused"),
        "results", json.dumps(results, indent=1))

    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
        for name in sorted(os.listdir(shots)):
            shutil.copy(os.path.join(shots, name), args.screenshots)
    print("browser: screenshots in " + shots +
          (" and " + args.screenshots if args.screenshots else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium"))
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if not args.url.endswith("/"):
        parser.error("--url must end in /")
    if not args.chromium:
        print("browser: no chromium on PATH")
        return 77
    profile = os.path.join(args.work, "profile")
    os.makedirs(profile, exist_ok=True)
    try:
        browser = cdp.Browser(args.chromium, profile,
                              os.path.join(args.work, "chromium.log"))
        browser.send("Browser.getVersion", timeout=30)
    except (cdp.CdpError, OSError) as e:
        said = ""
        try:
            with open(os.path.join(args.work, "chromium.log"), "rb") as f:
                lines = [l for l in f.read().decode(errors="replace")
                         .splitlines() if l.strip()]
            said = lines[-1] if lines else ""
        except OSError:
            pass
        print("browser: chromium does not run here: %s%s" %
              (e, "; it said: " + said if said else ""))
        return 77
    try:
        version = browser.send("Browser.getVersion")["product"]
        print("browser: " + version + ", DevTools protocol over a pipe")
        run(args, browser)
    except cdp.CdpError as e:
        report("the browser session", "ended early: %s" % e)
    finally:
        browser.close()
    print("browser: %d passed, %d failed, %d skipped" %
          (passed, failed, skipped))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
