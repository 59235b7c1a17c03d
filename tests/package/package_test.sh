#!/usr/bin/env bash
# The Debian package on this machine: built, installed with dpkg, its
# lighttpd snippets (CGI and FastCGI) included by a private lighttpd that
# curl talks to, its nginx FastCGI snippet by a private nginx, with folvane
# on a socket passed as systemd passes it and with the settings of the
# installed folvane.service, its units checked by systemd-analyze, then
# purged, leaving nothing behind but the data it served. A second round
# without served data shows that the empty served directory goes too.
#
#   tests/package/package_test.sh WORK_DIR [BUILD_DIR]
#
# Needs root (dpkg). It touches the system only through dpkg and the
# package's own files: the system's lighttpd is never started, stopped or
# reconfigured; systemd is not started either (the units are enabled and
# disabled, which needs no running systemd). /run/lighttpd and
# /run/folvane, the snippets' socket directories, are made when missing
# (as lighttpd's tmpfiles entry and folvane.socket would make them) and
# then removed again. Skipped, with the reason, when folvane is installed
# already or /srv/dav exists (someone's served data). Closes with "package: N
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
rm -rf "$work/lighttpd" "$work/lighttpd-fastcgi" "$work/nginx"
server_pid='' helper_pid=''
log_existed=
[[ -e /var/log/lighttpd/folvane.log ]] && log_existed=1
made_dirs=()
for dir in /run/lighttpd /run/folvane; do
  [[ -e $dir ]] || made_dirs+=("$dir")
done
Cleanup() {
  StopServer
  local dir
  for dir in ${made_dirs[@]+"${made_dirs[@]}"}; do
    rm -rf "$dir"
  done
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
    ./etc/lighttpd/conf-available/50-folvane-fastcgi.conf \
    ./etc/apache2/conf-available/folvane.conf \
    ./etc/apache2/conf-available/folvane-fastcgi.conf \
    ./etc/apache2/conf-available/folvane-fcgid.conf \
    ./etc/nginx/snippets/folvane.conf ./etc/nginx/snippets/folvane-fastcgi.conf \
    ./lib/systemd/system/folvane.socket ./lib/systemd/system/folvane.service; do
  grep -qxF "$path" <<<"$contents" || missing+=("lacks $path")
done
Report "the package holds the binary, the manual page, the snippets and the units" \
  "contents" "$contents" ${missing[@]+"${missing[@]}"}

Ok "dpkg installs the package" dpkg -i "$deb"
Ok "it makes /srv/dav owned by www-data" \
  test "$(stat -c %U:%G /srv/dav 2>&1)" = www-data:www-data
Ok "man finds folvane(8)" test "$(man -w folvane 2>&1)" = \
  /usr/share/man/man8/folvane.8.gz
units=(/lib/systemd/system/folvane.socket /lib/systemd/system/folvane.service)
if command -v systemd-analyze >/dev/null; then
  # It warns of unknown keys and still succeeds: any output is a finding.
  out=$(systemd-analyze verify "${units[@]}" 2>&1)
  status=$?
  problems=()
  ((status == 0)) || problems+=("systemd-analyze verify exited with $status")
  [[ -z $out ]] || problems+=("systemd-analyze verify had something to say")
  Report "systemd-analyze verifies the installed units" "it said" "$out" \
    ${problems[@]+"${problems[@]}"}
else
  Skip "systemd-analyze verifies the installed units" \
    "systemd-analyze is not installed"
fi
Ok "the units are installed, not enabled" \
  test ! -e /etc/systemd/system/sockets.target.wants/folvane.socket
if command -v systemctl >/dev/null; then
  Ok "systemctl enables folvane.socket" systemctl enable folvane.socket
else
  Skip "systemctl enables folvane.socket" "systemctl is not installed"
fi

# FourWorkers NAME PID: the children of PID are four folvane workers, each
# running as www-data.
FourWorkers() {
  local workers
  workers=$(ps -o pid=,user=,comm= --ppid "$2")
  if [[ $(grep -c ' www-data  *folvane$' <<<"$workers") == 4 &&
      $(grep -c . <<<"$workers") == 4 ]]; then
    Report "$1" "" ""
  else
    Report "$1" "children" "$workers" "not four folvane workers of www-data"
  fi
}

# StartPrivateLighttpd NAME SNIPPET: a private lighttpd in WORK/NAME set up
# as Debian's stock lighttpd.conf, including the installed SNIPPET as
# conf-enabled would; sets port and server_pid.
StartPrivateLighttpd() {
  local dir=$work/$1
  port=$(FreePort)
  mkdir -p "$dir/www" "$dir/upload"
  chown www-data:www-data "$dir/upload"
  chmod 0755 "$work" "$dir"
  cat >"$dir/lighttpd.conf" <<CONF
server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")
server.document-root = "$dir/www"
server.upload-dirs = ("$dir/upload")
server.errorlog = "$dir/error.log"
server.username = "www-data"
server.groupname = "www-data"
server.bind = "127.0.0.1"
server.port = $port
include "$2"
CONF
  touch "$dir/error.log"
  chown www-data "$dir/error.log"
  lighttpd -D -f "$dir/lighttpd.conf" </dev/null >"$dir/stdout.log" 2>&1 &
  server_pid=$!
  if WaitForServer "$server_pid" "$port"; then
    Report "lighttpd starts with the installed $(basename "$2")" "" ""
  else
    Report "lighttpd starts with the installed $(basename "$2")" "its output" \
      "$(cat "$dir/stdout.log" "$dir/error.log")" "it did not answer"
    return 1
  fi
}

if StartPrivateLighttpd lighttpd /etc/lighttpd/conf-available/50-folvane.conf; then
  Check "OPTIONS through the installed snippet" OPTIONS /dav/ 200 "Dav: 1, 2"
  Check "PUT into /srv/dav" PUT /dav/hello.txt 201 -- --data-binary "hello"
  Check "GET from /srv/dav" GET /dav/hello.txt 200 "body= hello"
  Check "MKCOL in /srv/dav" MKCOL /dav/made 201
  Ok "the served file belongs to www-data" \
    test "$(stat -c %U /srv/dav/hello.txt 2>&1)" = www-data
fi
StopServer

# The FastCGI snippet: lighttpd starts folvane's workers, their sockets in
# /run/lighttpd as Debian's lighttpd has it (made by its tmpfiles entry).
if [[ ! -e /run/lighttpd ]]; then
  install -d -o www-data -g www-data -m 0750 /run/lighttpd
fi
if StartPrivateLighttpd lighttpd-fastcgi \
    /etc/lighttpd/conf-available/50-folvane-fastcgi.conf; then
  Check "GET through the installed FastCGI snippet" GET /dav/hello.txt 200 \
    "body= hello"
  Check "PUT through the installed FastCGI snippet" PUT /dav/fastcgi.txt 201 \
    -- --data-binary "by FastCGI"
  Ok "the file the workers stored belongs to www-data" \
    test "$(stat -c %U /srv/dav/fastcgi.txt 2>&1)" = www-data
  FourWorkers "lighttpd runs four workers as www-data" "$server_pid"
  rm -f /srv/dav/fastcgi.txt
fi
StopServer

# UnitEnvironment: the assignments of the Environment= lines of the
# installed folvane.service that are not commented out, one a line.
UnitEnvironment() {
  sed -n 's/^Environment=//p' /lib/systemd/system/folvane.service |
    tr ' ' '\n' | grep -v '^$'
}

# The nginx FastCGI snippet, with folvane on /run/folvane/folvane.sock as
# folvane.socket would hand it over (systemd-socket-activate passes the
# socket the same way: descriptor 3, LISTEN_FDS, LISTEN_PID), run as
# www-data with the installed unit's Environment=.
if ! command -v systemd-socket-activate >/dev/null; then
  Skip "nginx with the installed FastCGI snippet" \
    "systemd-socket-activate is not installed"
else
  install -d -o www-data -g www-data -m 0755 /run/folvane
  rm -f /run/folvane/folvane.sock
  env_args=()
  while IFS= read -r assignment; do
    env_args+=(-E "$assignment")
  done < <(UnitEnvironment)
  # It execs folvane in its own place on the first connection, so that its
  # PID is folvane's.
  setpriv --reuid=www-data --regid=www-data --init-groups -- \
    systemd-socket-activate -l /run/folvane/folvane.sock \
    ${env_args[@]+"${env_args[@]}"} /usr/bin/folvane </dev/null \
    >"$work/socket-activate.log" 2>&1 &
  helper_pid=$!
  WaitForSocket "$helper_pid" /run/folvane/folvane.sock
  mkdir -p "$work/nginx/www"
  chmod 0755 "$work/nginx"
  port=$(FreePort)
  cat >"$work/nginx/nginx.conf" <<CONF
user www-data www-data;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 64;
}
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  fastcgi_temp_path $work/nginx/fastcgi;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/www;
    include /etc/nginx/snippets/folvane-fastcgi.conf;
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" \
    -e "$work/nginx/error.log" </dev/null >"$work/nginx/stdout.log" 2>&1 &
  server_pid=$!
  if WaitForServer "$server_pid" "$port"; then
    Report "nginx starts with the installed FastCGI snippet" "" ""
    Check "GET through folvane.service's settings" GET /dav/hello.txt 200 \
      "body= hello"
    Check "PROPFIND through folvane.service's settings" PROPFIND /dav/ 207 \
      "body~ <D:href>/dav/hello.txt</D:href>" -- -H "Depth: 1"
    FourWorkers "the unit's FOLVANE_WORKERS: four workers as www-data" \
      "$helper_pid"
  else
    Report "nginx starts with the installed FastCGI snippet" "its output" \
      "$(cat "$work/nginx/stdout.log" "$work/nginx/error.log" \
        "$work/socket-activate.log")" "it did not answer"
  fi
  StopServer
fi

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
Ok "the units are disabled again" \
  test ! -e /etc/systemd/system/sockets.target.wants/folvane.socket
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
