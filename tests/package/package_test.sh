#!/usr/bin/env bash
# The Debian package on this machine: built, installed with dpkg, its
# lighttpd snippet included by a private lighttpd that curl talks to,
# then purged, leaving nothing behind but the data it served. A second
# round without served data shows that the empty served directory goes too.
#
#   tests/package/package_test.sh WORK_DIR [BUILD_DIR]
#
# Needs root (dpkg). It touches the system only through dpkg and the
# package's own files: the system's lighttpd is never started, stopped or
# reconfigured. Skipped, with the reason, when folvane is installed already
# or /srv/dav exists (someone's served data). Closes with "package: N
# passed, N failed, N skipped".
set -uo pipefail

if (($# != 1 && $# != 2)); then
  echo "usage: $0 WORK_DIR [BUILD_DIR]" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"

passed=0
failed=0
skipped=0
SkipAll() {
  echo "skip the package test ($1)"
  echo "package: 0 passed, 0 failed, 1 skipped"
  exit 0
}
((EUID == 0)) || SkipAll "dpkg needs root"
if dpkg-query -W -f='${Status}' folvane 2>/dev/null | grep -q installed; then
  SkipAll "a folvane package is installed already"
fi
[[ ! -e /srv/dav ]] || SkipAll "/srv/dav exists: it may hold someone's data"

mkdir -p "$1"
work=$(cd "$1" && pwd)
rm -rf "$work/lighttpd"
server_pid='' helper_pid=''
log_existed=
[[ -e /var/log/lighttpd/folvane.log ]] && log_existed=1
Cleanup() {
  StopServer
  if dpkg-query -W -f='${Status}' folvane 2>/dev/null | grep -q installed; then
    dpkg --purge folvane >/dev/null 2>&1
  fi
  # Only what this test put there; /srv/dav did not exist when it began.
  rm -f /srv/dav/hello.txt
  rmdir /srv/dav/made /srv/dav 2>/dev/null
  [[ -n $log_existed ]] || rm -f /var/log/lighttpd/folvane.log
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

# Ok NAME COMMAND...: a case that passes when COMMAND succeeds.
Ok() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    Report "$name" "" ""
  else
    Report "$name" "output" "$out" "failed: $*"
  fi
}

if ! deb=$(bash "$repo/scripts/build_deb.sh" "$work" ${2:+"$2"}); then
  Report "the package builds" "" "" "scripts/build_deb.sh failed"
  echo "package: $passed passed, $failed failed, $skipped skipped"
  exit 1
fi
Report "the package builds" "" ""
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
missing=()
for path in ./usr/bin/folvane ./usr/share/man/man8/folvane.8.gz \
    ./etc/lighttpd/conf-available/50-folvane.conf \
    ./etc/apache2/conf-available/folvane.conf ./etc/nginx/snippets/folvane.conf; do
  grep -qxF "$path" <<<"$contents" || missing+=("lacks $path")
done
Report "the package holds the binary, the manual page and the snippets" \
  "contents" "$contents" ${missing[@]+"${missing[@]}"}

Ok "dpkg installs the package" dpkg -i "$deb"
Ok "it makes /srv/dav owned by www-data" \
  test "$(stat -c %U:%G /srv/dav 2>&1)" = www-data:www-data
Ok "man finds folvane(8)" test "$(man -w folvane 2>&1)" = \
  /usr/share/man/man8/folvane.8.gz
# A private lighttpd set up as Debian's stock lighttpd.conf, including the
# installed snippet as conf-enabled would.
port=$(FreePort)
mkdir -p "$work/lighttpd/www" "$work/lighttpd/upload"
chown www-data:www-data "$work/lighttpd/upload"
chmod 0755 "$work" "$work/lighttpd"
cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")
server.document-root = "$work/lighttpd/www"
server.upload-dirs = ("$work/lighttpd/upload")
server.errorlog = "$work/lighttpd/error.log"
server.username = "www-data"
server.groupname = "www-data"
server.bind = "127.0.0.1"
server.port = $port
include "/etc/lighttpd/conf-available/50-folvane.conf"
CONF
touch "$work/lighttpd/error.log"
chown www-data "$work/lighttpd/error.log"
lighttpd -D -f "$work/lighttpd/lighttpd.conf" </dev/null \
  >"$work/lighttpd/stdout.log" 2>&1 &
server_pid=$!
if WaitForServer "$server_pid" "$port"; then
  Report "lighttpd starts with the installed snippet" "" ""
  Check "OPTIONS through the installed snippet" OPTIONS /dav/ 200 "Dav: 1, 2"
  Check "PUT into /srv/dav" PUT /dav/hello.txt 201 -- --data-binary "hello"
  Check "GET from /srv/dav" GET /dav/hello.txt 200 "body= hello"
  Check "MKCOL in /srv/dav" MKCOL /dav/made 201
  Ok "the served file belongs to www-data" \
    test "$(stat -c %U /srv/dav/hello.txt 2>&1)" = www-data
else
  Report "lighttpd starts with the installed snippet" "its output" \
    "$(cat "$work/lighttpd/stdout.log" "$work/lighttpd/error.log")" \
    "it did not answer"
fi
StopServer

# Leftovers PACKAGE_FILES: prints each file the package had that is still
# there (directories are shared with other packages and so not counted).
Leftovers() {
  local path
  while IFS= read -r path; do
    [[ -d $path ]] || [[ ! -e $path && ! -L $path ]] || echo "$path"
  done <<<"$1"
}
files=$(dpkg-query -L folvane)
Ok "dpkg purges the package" dpkg --purge folvane
left=$(Leftovers "$files")
Report "nothing of the package is left" "left" "$left" \
  ${left:+"files are left"}
Ok "the served data stays" test "$(cat /srv/dav/hello.txt 2>&1)" = hello
Ok "the log of the snippet is removed" test ! -e /var/log/lighttpd/folvane.log

# Without served data, purging removes the served directory as well.
rm -f /srv/dav/hello.txt
rmdir /srv/dav/made
Ok "dpkg installs the package again" dpkg -i "$deb"
Ok "dpkg purges it again" dpkg --purge folvane
Ok "the empty /srv/dav is removed" test ! -e /srv/dav

echo "package: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
