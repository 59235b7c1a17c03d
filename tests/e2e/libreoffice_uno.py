#!/usr/bin/python3
"""Drives a headless office over UNO for tests/e2e/libreoffice_client.sh.

    libreoffice_uno.py PIPE COMMAND ARG...

PIPE names the office's UNO pipe (--accept="pipe,name=PIPE;urp;"). Each
command is one step of what a person does in the word processor:

    ping                     connect once, without waiting for the office
    make FILE TEXT           a new text document holding TEXT, stored as the
                             local OpenDocument file FILE
    edit URL TEXT [FILE]     open URL, add a paragraph TEXT at the end, store,
                             close; with FILE, the lockdiscovery of the
                             document while it is open (a PROPFIND of its
                             http URL) is written there
    saveas URL NEW TEXT      open URL, "save as" NEW, add TEXT there, store
                             again, close
    text URL                 open URL again and print its text, paragraphs
                             joined by "|"; close
    refused URL TEXT         open URL, add TEXT, store: the store must raise;
                             then close without saving
    quit                     end the office

Prints what happened on one line; exits 0 when the step went as it should,
1 otherwise (the line says why). Connecting is retried for at most 60 s,
but for ping.
"""

import sys
import time
import urllib.request

import uno
from com.sun.star.beans import PropertyValue


def Props(**values):
    out = []
    for name, value in values.items():
        p = PropertyValue()
        p.Name = name
        p.Value = value
        out.append(p)
    return tuple(out)


def Connect(pipe, wait=60):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + wait
    while True:
        try:
            return resolver.resolve(
                "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.25)


def Desktop(ctx):
    return ctx.ServiceManager.createInstanceWithContext(
        "com.sun.star.frame.Desktop", ctx)


def Open(desktop, url):
    doc = desktop.loadComponentFromURL(url, "_blank", 0, Props(Hidden=True))
    if doc is None:
        raise RuntimeError("the office opened nothing at " + url)
    return doc


def Append(doc, text):
    body = doc.getText()
    end = body.getEnd()
    body.insertControlCharacter(end, 0, False)  # PARAGRAPH_BREAK
    body.insertString(body.getEnd(), text, False)


def Close(doc):
    # close(True): the office may take over the closing should a listener
    # object; a document that was stored has nothing left to ask about.
    doc.close(True)


def Make(desktop, path, text):
    doc = desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0,
                                       Props(Hidden=True))
    doc.getText().setString(text)
    doc.storeToURL(uno.systemPathToFileUrl(path), Props(FilterName="writer8"))
    Close(doc)
    return "made " + path


LOCKDISCOVERY = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop>'
                 b'<D:lockdiscovery/></D:prop></D:propfind>')


def WriteLockDiscovery(url, path):
    http = "http://" + url.split("://", 1)[1]
    request = urllib.request.Request(http, data=LOCKDISCOVERY,
                                     method="PROPFIND",
                                     headers={"Depth": "0"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        body = reply.read()
    with open(path, "wb") as out:
        out.write(body)


def Edit(desktop, url, text, lock_file=None):
    doc = Open(desktop, url)
    if doc.isReadonly():
        Close(doc)
        raise RuntimeError("opened read-only: the office could not lock it")
    if lock_file:
        WriteLockDiscovery(url, lock_file)
    Append(doc, text)
    doc.store()
    modified = doc.isModified()
    Close(doc)
    if modified:
        raise RuntimeError("still modified after store()")
    return "stored " + url


def SaveAs(desktop, url, new_url, text):
    doc = Open(desktop, url)
    doc.storeAsURL(new_url, Props(FilterName="writer8"))
    if doc.getURL() != new_url:
        got = doc.getURL()
        Close(doc)
        raise RuntimeError("the document is at %s after save as" % got)
    Append(doc, text)
    doc.store()
    Close(doc)
    return "saved as " + new_url


def Text(desktop, url):
    doc = Open(desktop, url)
    paragraphs = doc.getText().getString().splitlines()
    Close(doc)
    return "|".join(paragraphs)


def Refused(desktop, url, text):
    doc = Open(desktop, url)
    Append(doc, text)
    try:
        doc.store()
    except Exception as e:  # an IOException from the office, as a person sees
        name = type(e).__name__
        message = getattr(e, "Message", "") or str(e)
        doc.setModified(False)
        Close(doc)
        return "store() raised %s: %s" % (name, message.splitlines()[0]
                                          if message else "")
    Close(doc)
    raise RuntimeError("store() went through")


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    pipe, command, args = argv[1], argv[2], argv[3:]
    try:
        ctx = Connect(pipe, 0 if command == "ping" else 60)
        desktop = Desktop(ctx)
        if command == "ping" and not args:
            line = "the office answers"
        elif command == "make" and len(args) == 2:
            line = Make(desktop, *args)
        elif command == "edit" and len(args) in (2, 3):
            line = Edit(desktop, *args)
        elif command == "text" and len(args) == 1:
            line = Text(desktop, *args)
        elif command == "saveas" and len(args) == 3:
            line = SaveAs(desktop, *args)
        elif command == "refused" and len(args) == 2:
            line = Refused(desktop, *args)
        elif command == "quit" and not args:
            try:
                desktop.terminate()
            except Exception:
                pass  # the bridge goes down with the office
            line = "quit"
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Exception as e:
        message = getattr(e, "Message", "") or str(e)
        print("%s failed: %s: %s" % (command, type(e).__name__, message))
        return 1
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
