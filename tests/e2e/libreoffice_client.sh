#!/usr/bin/env bash
# End-to-end test with an office suite: LibreOffice, headless, opens a
# document over WebDAV (vnd.sun.star.webdav://), changes it, stores it and
# closes it; then opens it again and "saves as" a new document, changes that
# and stores it; then reopens the new one. lighttpd runs folvane as a CGI
# program with the state database, as the serve command does it with
# FOLVANE_STATE_DB: the office LOCKs the document when it opens it
# (exclusive, depth 0, Timeout: Second-180), PUTs with If: (<token>) and
# UNLOCKs when it closes, so the lock must outlive the LOCK request. Each
# step is checked on disk (a valid OpenDocument file holding the new text)
# and by what is left of the locks: none, in a PROPFIND and in the
# database. Last, without the state database: the office's store must fail
# where a person sees it (store() raises, after the PUT with the token of a
# lock that ended with its request was refused 412), and the file on disk
# stays as it was; an edit is never lost without a word.
#
#   tests/e2e/libreoffice_client.sh FOLVANE_BINARY
#
# The office runs with a private profile in the work directory, started and
# stopped by its PID (soffice.bin itself, which tests/e2e/libreoffice_uno.py
# drives over a UNO pipe). Skipped with the reason where the office or its
# Python bridge is missing. Closes with "libreoffice: N passed, N failed,
# N skipped"; lighttpd and the office are stopped by their PIDs on every way
# out.
set -uo pipefail

if (($# != 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable)" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"
binary=$(AbsolutePath "$1")

passed=0
failed=0
skipped=0

SkipAll() {
  echo "skip LibreOffice client ($1)"
  echo "libreoffice: 0 passed, 0 failed, 1 skipped"
  exit 0
}
office=/usr/lib/libreoffice/program/soffice.bin
# Debian's Python: the bridge (python3-uno) is built for it, not for
# another python3 that may come first on PATH.
python=/usr/bin/python3
uno=$repo/tests/e2e/libreoffice_uno.py
[[ -x $office ]] ||
  SkipAll "LibreOffice is not installed (libreoffice-writer-nogui)"
"$python" -c 'import uno' 2>/dev/null ||
  SkipAll "LibreOffice's Python bridge is not installed (python3-uno)"
command -v unzip >/dev/null || SkipAll "unzip is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-office.XXXXXX")
chmod 0755 "$work"
server_pid='' helper_pid='' office_pid=''
pipe=folvane-office-$$-$RANDOM
Cleanup() {
  StopPid "$office_pid"
  StopServer
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
mkdir -p "$tree" "$work/runtime" "$work/state" "$work/home" "$work/local"
serve_user=$(ServeUser "$tree")
Give() {
  [[ -z $serve_user ]] || chown "$serve_user:$(id -gn "$serve_user")" "$@"
}
Give "$tree" "$work/state"
# Written by lighttpd after it dropped to serve_user.
touch "$work/runtime/access.log"
Give "$work/runtime/access.log"

# Serve [STATE_DB]: (re)starts lighttpd, with the state database when given;
# logs the requests in $work/runtime/access.log.
Serve() {
  StopServer
  for _ in $(seq 20); do
    port=$(FreePort) || break
    FOLVANE_STATE_DB=${1-} FOLVANE_ACCESS_LOG=$work/runtime/access.log \
      StartLighttpd "$binary" "$tree" "$port" "$work/runtime" && return 0
  done
  echo "libreoffice: lighttpd did not start"
  cat "$work/runtime/error.log" 2>/dev/null
  return 1
}

# Uno NAME STEP ARG...: one step of the office as a case; its line in
# $work/uno.out.
Uno() {
  local name=$1
  shift
  if timeout 120 "$python" "$uno" "$pipe" "$@" >"$work/uno.out" 2>&1; then
    Report "$name" "" ""
    return 0
  fi
  Report "$name" "the office said" "$(cat "$work/uno.out")" "the step failed"
  return 1
}

# StartOffice: soffice.bin in the background with a fresh profile, until it
# answers on the pipe (at most 60 s). A first start with a new profile ends
# with status 81, asking to be started again; that is done once.
StartOffice() {
  local restarts=0 status
  while :; do
    env HOME="$work/home" "$office" --headless --invisible --nologo \
      --norestore --nodefault --nolockcheck \
      "-env:UserInstallation=file://$work/profile" \
      "--accept=pipe,name=$pipe;urp;" </dev/null >>"$work/office.log" 2>&1 &
    office_pid=$!
    for _ in $(seq 240); do
      if ! kill -0 "$office_pid" 2>/dev/null; then
        wait "$office_pid"
        status=$?
        office_pid=
        break
      fi
      "$python" "$uno" "$pipe" ping >/dev/null 2>&1 && return 0
      sleep 0.25
    done
    [[ -z $office_pid ]] || return 1 # still running, but not answering
    ((status == 81 && restarts++ == 0)) || return 1
  done
}

# StopOffice [SECONDS]: asks the office to end, then waits for its PID (at
# most SECONDS, 20 by default); fails when it had to be ended with TERM by
# its PID.
StopOffice() {
  local ended=
  timeout 30 "$python" "$uno" "$pipe" quit >/dev/null 2>&1
  for _ in $(seq $((${1:-20} * 10))); do
    kill -0 "$office_pid" 2>/dev/null || {
      ended=1
      break
    }
    sleep 0.1
  done
  StopPid "$office_pid"
  office_pid=
  [[ -n $ended ]]
}

# Document NAME FILE TEXT...: FILE is a valid OpenDocument text (its zip
# whole, its mimetype the first member and right) whose content holds every
# TEXT.
Document() {
  local name=$1 file=$2 problems=() text
  shift 2
  if [[ ! -f $file ]]; then
    Report "$name" "the tree" "$(ls -la "$tree")" "no $file"
    return
  fi
  unzip -tq "$file" >/dev/null 2>&1 || problems+=("not a whole zip")
  [[ $(unzip -Z1 "$file" 2>/dev/null | head -n 1) == mimetype ]] ||
    problems+=("mimetype is not the first member")
  [[ $(unzip -p "$file" mimetype 2>/dev/null) == \
    application/vnd.oasis.opendocument.text ]] ||
    problems+=("not an OpenDocument text")
  local content
  content=$(unzip -p "$file" content.xml 2>/dev/null)
  for text in "$@"; do
    [[ $content == *"$text"* ]] || problems+=("content.xml lacks '$text'")
  done
  Report "$name" "content.xml" "$(head -c 600 <<<"$content")" \
    ${problems[@]+"${problems[@]}"}
}

# NoLocks NAME PATH...: no lock is left on any PATH, by a PROPFIND of its
# lockdiscovery, nor in the state database.
NoLocks() {
  local name=$1 path problems=() evidence=
  shift
  for path in "$@"; do
    curl -s --max-time 10 -X PROPFIND -H "Depth: 0" -o "$work/locks.xml" \
      --data-binary '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>' \
      "http://127.0.0.1:$port/dav/$path"
    evidence+="$path: $(<"$work/locks.xml")"$'\n'
    grep -q '<D:lockdiscovery></D:lockdiscovery>' "$work/locks.xml" ||
      problems+=("$path has a lockdiscovery that is not empty")
  done
  local rows
  rows=$("$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("select count(*) from locks").fetchone()[0])' \
    "$work/state/locks.db" 2>&1)
  [[ $rows == 0 ]] || problems+=("the state database holds locks: $rows")
  Report "$name" "lockdiscovery" "$evidence" ${problems[@]+"${problems[@]}"}
}

# Requests NAME PATTERN...: the access log, read once lighttpd has stopped
# (it writes the log as it ends), holds lines matching each PATTERN (an
# extended regular expression), in that order.
Requests() {
  local name=$1 pattern problems=() at=0 line
  shift
  for pattern in "$@"; do
    line=$(tail -n +$((at + 1)) "$work/runtime/access.log" |
      grep -nE -m 1 -- "$pattern" | cut -d: -f1)
    if [[ -z $line ]]; then
      problems+=("no request matching '$pattern' after line $at")
      break
    fi
    at=$((at + line))
  done
  Report "$name" "the requests" \
    "$(grep -E '^(LOCK|UNLOCK|PUT) ' "$work/runtime/access.log")" \
    ${problems[@]+"${problems[@]}"}
}

if ! StartOffice; then
  echo "libreoffice: the office did not start; it said:"
  sed 's/^/       /' "$work/office.log" 2>/dev/null | tail -n 20
  echo "libreoffice: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
echo "libreoffice: the office runs as PID $office_pid, pipe $pipe"
Serve "$work/state/locks.db" || exit 1
echo "libreoffice: lighttpd on 127.0.0.1:$port with the state database"
dav="vnd.sun.star.webdav://127.0.0.1:$port/dav"

# --- With the state database: a whole session --------------------------------

Uno "libreoffice: make a document locally" make "$work/local/doc.odt" \
  "The first paragraph."
cp "$work/local/doc.odt" "$tree/doc.odt" && Give "$tree/doc.odt"

Uno "libreoffice: open over WebDAV, change, store, close" edit \
  "$dav/doc.odt" "Written over WebDAV." "$work/held.xml"
held=$(cat "$work/held.xml" 2>/dev/null)
problems=()
[[ $held == *"<D:lockscope><D:exclusive/></D:lockscope>"* ]] ||
  problems+=("no exclusive lock while the document was open")
[[ $held == *"<D:depth>0</D:depth>"* ]] || problems+=("no lock of depth 0")
[[ $held =~ \<D:timeout\>Second-1[0-9][0-9]\</D:timeout\> ]] ||
  problems+=("no timeout of about 180 s")
Report "libreoffice: the document is locked while it is open" \
  "lockdiscovery while open" "$held" ${problems[@]+"${problems[@]}"}
Document "libreoffice: the stored document holds the change" "$tree/doc.odt" \
  "The first paragraph." "Written over WebDAV."
NoLocks "libreoffice: no lock left after closing" doc.odt
cp "$tree/doc.odt" "$work/local/doc-stored.odt"

Uno "libreoffice: save as a new document, change, store, close" saveas \
  "$dav/doc.odt" "$dav/new.odt" "Only in the new document."
Document "libreoffice: the new document holds every change" "$tree/new.odt" \
  "The first paragraph." "Written over WebDAV." "Only in the new document."
if cmp -s "$tree/doc.odt" "$work/local/doc-stored.odt"; then
  Report "libreoffice: save as leaves the first document as it was" "" ""
else
  Report "libreoffice: save as leaves the first document as it was" "" "" \
    "doc.odt changed"
fi
NoLocks "libreoffice: no lock left after save as" doc.odt new.odt

if Uno "libreoffice: reopen the new document" text "$dav/new.odt"; then
  want="The first paragraph.|Written over WebDAV.|Only in the new document."
  got=$(cat "$work/uno.out")
  if [[ $got == "$want" ]]; then
    Report "libreoffice: the reopened document reads as written" "" ""
  else
    Report "libreoffice: the reopened document reads as written" "text" \
      "$got" "want: $want"
  fi
fi
NoLocks "libreoffice: no lock left after reopening" new.odt
leftovers=$(cd "$tree" && find . -mindepth 1 ! -name doc.odt ! -name new.odt)
if [[ -z $leftovers ]]; then
  Report "libreoffice: nothing else in the tree" "" ""
else
  Report "libreoffice: nothing else in the tree" "find said" "$leftovers" \
    "files the office left behind"
fi

StopServer
Requests "libreoffice: LOCK, PUT with its token, UNLOCK" \
  '^LOCK /dav/doc\.odt HTTP/1\.1 200 .*Timeout=Second-180 Depth=0$' \
  '^PUT /dav/doc\.odt HTTP/1\.1 201 If=\(<urn:uuid:[0-9a-f-]+>\) ' \
  '^UNLOCK /dav/doc\.odt HTTP/1\.1 204 If=- Lock-Token=<urn:uuid:[0-9a-f-]+> ' \
  '^LOCK /dav/new\.odt HTTP/1\.1 201 .*Timeout=Second-180 Depth=0$' \
  '^PUT /dav/new\.odt HTTP/1\.1 201 If=\(<urn:uuid:' \
  '^UNLOCK /dav/new\.odt HTTP/1\.1 204 '

# The office keeps a lock it could not release (UNLOCK refused) and then
# hangs on its way out; here every UNLOCK went through, so it must end.
if StopOffice; then
  Report "libreoffice: the office ends when asked" "" ""
else
  Report "libreoffice: the office ends when asked" "office log" \
    "$(tail -n 20 "$work/office.log")" \
    "it was still running 20 s after terminate(), and was ended by its PID"
fi

# --- Without it: the lock ends with its request ------------------------------

: >"$work/runtime/access.log"
Serve || exit 1
echo "libreoffice: lighttpd on 127.0.0.1:$port without the state database"
dav="vnd.sun.star.webdav://127.0.0.1:$port/dav"
cp "$tree/doc.odt" "$work/local/before.odt"
if ! StartOffice; then
  Report "libreoffice: the office starts again" "office log" \
    "$(tail -n 20 "$work/office.log")" "it did not answer"
  echo "libreoffice: $passed passed, $failed failed, $skipped skipped"
  exit 1
fi
Uno "libreoffice: without the state database store() raises" refused \
  "$dav/doc.odt" "An edit that cannot be stored."
echo "       $(cat "$work/uno.out")"
if cmp -s "$tree/doc.odt" "$work/local/before.odt"; then
  Report "libreoffice: the refused store leaves the file as it was" "" ""
else
  Report "libreoffice: the refused store leaves the file as it was" "" "" \
    "doc.odt changed"
fi
StopServer
Requests "libreoffice: the PUT with the ended lock's token gets 412" \
  '^LOCK /dav/doc\.odt HTTP/1\.1 200 ' '^PUT /dav/doc\.odt HTTP/1\.1 412 If=\('

# Its UNLOCK got 409 (the lock had ended with the LOCK request), so the
# office may hang on its way out: StopOffice then ends it by its PID.
# LibreOffice's affair, not a case.
if ! StopOffice 3; then
  echo "libreoffice: the office, holding a lock it could not release, did" \
    "not end on terminate(); ended by its PID"
fi

if [[ -s $work/runtime/breakage.log ]]; then
  echo "libreoffice: folvane wrote on standard error:"
  sed 's/^/       /' "$work/runtime/breakage.log"
fi
echo "libreoffice: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
