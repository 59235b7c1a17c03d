#!/usr/bin/env bash
# Builds folvane and serves a directory over WebDAV through lighttpd on
# loopback until Ctrl-C: as a CGI program, or with FOLVANE_SERVE_MODE=fastcgi
# as resident FastCGI workers that lighttpd starts (the package's
# mod_fastcgi snippet).
#
#   scripts/serve.sh [DIRECTORY]
#
# DIRECTORY defaults to .serve/tree in the checkout (created when missing).
# Started as root, folvane runs as the owner of DIRECTORY, or as www-data
# (else nobody) when root owns it; the default tree is given to that user.
# FOLVANE_PORT picks the port (default 8080), so a second instance can run
# beside the first. With FOLVANE_STATE_DB set (an absolute path outside the
# tree, in a directory that user can write to, or a postgresql:// URI), locks
# outlive requests and dead properties are kept there: the configuration
# passes it to folvane.
# With FOLVANE_BROWSER=1 (or on, yes, true) a browser gets a page for each
# collection, with uploads, new folders, renaming and deleting.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"
source "$repo/scripts/server_lib.sh"
source "$repo/scripts/snippet_lib.sh"

port=${FOLVANE_PORT:-8080}
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "serve: FOLVANE_PORT is not a port number: $port" >&2
  exit 2
fi
mode=${FOLVANE_SERVE_MODE:-cgi}
if [[ $mode != cgi && $mode != fastcgi ]]; then
  echo "serve: FOLVANE_SERVE_MODE is neither cgi nor fastcgi: $mode" >&2
  exit 2
fi
if (($# > 1)); then
  echo "usage: $0 [DIRECTORY]" >&2
  exit 2
fi

tree=
if (($# == 1)); then
  if [[ ! -d $1 ]]; then
    echo "serve: not a directory: $1" >&2
    exit 2
  fi
  tree=$(cd "$1" && pwd -P)
fi

# Started by root, lighttpd runs folvane as an unprivileged user (see
# ServeUser), who must reach the runtime directory and the default tree. A
# checkout under /root is closed to every other user; then they live in
# /var/lib/folvane/serve instead.
state=$repo/.serve
mkdir -p "$state"
user=$(ServeUser "${tree:-$state/tree}")
if [[ -n $user ]] && ! Reaches "$user" "$state"; then
  state=/var/lib/folvane/serve
  mkdir -p "$state" && chmod 0755 /var/lib/folvane "$state"
  [[ -n $tree ]] || user=$(ServeUser "$state/tree")
fi
if [[ -z $tree ]]; then
  tree=$state/tree
  mkdir -p "$tree"
  # The default tree is this command's own: it belongs to the user folvane
  # runs as, so that everything can be written there.
  if [[ -n $user && $(stat -c %u "$tree") == 0 ]]; then
    chown -R "$user:$(id -gn "$user")" "$tree"
  fi
elif [[ -n $user && $(stat -c %u "$tree") == 0 ]]; then
  echo "serve: $tree belongs to root; folvane runs as $user and changes" \
    "only what that user may (chown the directory to $user to let it write)" >&2
fi

# lighttpd passes a CGI none of its own environment: the configuration
# names the database (scripts/lighttpd_conf.sh), and only a path that it
# can hold unquoted.
state_db=${FOLVANE_STATE_DB-}
if [[ $state_db == postgres://* || $state_db == postgresql://* ]]; then
  if ! SafeStateDb "$state_db"; then
    echo "serve: FOLVANE_STATE_DB is not a URI of plain characters" >&2
    exit 2
  fi
elif [[ -n $state_db ]]; then
  if ! SafePath "$state_db"; then
    echo "serve: FOLVANE_STATE_DB is not an absolute path of plain" \
      "characters: $state_db" >&2
    exit 2
  fi
  state_dir=$(dirname "$state_db")
  writer=()
  [[ -z $user ]] || writer=(AsUser "$user")
  # SQLite keeps two files beside the database: the directory is written.
  if ! ${writer[@]+"${writer[@]}"} test -d "$state_dir" -a -w "$state_dir" \
      -a -x "$state_dir"; then
    echo "serve: folvane${user:+, run as $user,} cannot reach and write" \
      "$state_dir, the directory of FOLVANE_STATE_DB (make one for it:" \
      "install -d${user:+ -o $user} -m 0700 /var/lib/folvane)" >&2
    exit 2
  fi
fi

EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev libpq-dev lighttpd curl

build=$repo/build-serve
BuildFolvane "$build"

# One runtime directory per port, so that two instances keep apart logs.
runtime=$state/port-$port

# A server already on the port would answer the readiness probe.
if Answers "$port"; then
  echo "serve: 127.0.0.1:$port is taken; pick another with FOLVANE_PORT=..." >&2
  exit 1
fi

server_pid=
# shellcheck disable=SC2317 # run from the traps
stop() {
  trap - INT TERM EXIT
  StopPid "$server_pid"
}
trap 'stop; echo; echo "serve: stopped"; exit 0' INT TERM
trap stop EXIT

# LogSize FILE: its size in bytes, 0 when it does not exist yet. The logs
# keep earlier runs; only what this start adds tells why it failed.
LogSize() {
  stat -c %s "$1" 2>/dev/null || echo 0
}
out_before=$(LogSize "$runtime/stdout.log")
err_before=$(LogSize "$runtime/error.log")
started=0
StartLighttpd "$build/folvane" "$tree" "$port" "$runtime" "$mode" ||
  started=$?
if ((started == 2)); then
  # Nothing was started, and the reason is printed already.
  exit 1
elif ((started != 0)); then
  said=$({
    tail -c +$((out_before + 1)) "$runtime/stdout.log"
    tail -c +$((err_before + 1)) "$runtime/error.log"
  } 2>/dev/null || true)
  if grep -q 'Address already in use' <<<"$said"; then
    echo "serve: 127.0.0.1:$port is taken; pick another with FOLVANE_PORT=..." >&2
  else
    echo "serve: lighttpd did not start on 127.0.0.1:$port; it said:" >&2
  fi
  tail -n 5 <<<"$said" >&2
  exit 1
fi

url=http://127.0.0.1:$port/dav/
echo "serving $tree${user:+ as user $user}"
if [[ $mode == fastcgi ]]; then
  echo "by FastCGI: four resident workers that lighttpd starts, and starts" \
    "again when one dies"
fi
if [[ -n $state_db ]]; then
  echo "with the state database $state_db (locks outlive requests; dead" \
    "properties are kept)"
fi
if [[ -n ${FOLVANE_BROWSER-} ]]; then
  echo "with FOLVANE_BROWSER=$FOLVANE_BROWSER (a browser gets a page for a" \
    "collection when that is 1, on, yes or true)"
fi
echo "at $url"
if [[ $mode == fastcgi ]]; then
  echo "logs in $runtime (error.log has folvane's failure lines)"
else
  echo "logs in $runtime (breakage.log has folvane's failure lines)"
fi
echo "press Ctrl-C to stop"

# A signal interrupts this wait and runs the trap; lighttpd ending by itself
# ends the command with its status.
status=0
wait "$server_pid" || status=$?
trap - EXIT
echo "serve: lighttpd exited with status $status" >&2
exit "$status"
