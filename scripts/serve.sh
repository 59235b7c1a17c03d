#!/usr/bin/env bash
# Builds folvane and serves a directory over WebDAV through lighttpd on
# loopback until Ctrl-C.
#
#   scripts/serve.sh [DIRECTORY]
#
# DIRECTORY defaults to .serve/tree in the checkout (created when missing).
# FOLVANE_PORT picks the port (default 8080), so a second instance can run
# beside the first.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"
source "$repo/scripts/server_lib.sh"

port=${FOLVANE_PORT:-8080}
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "serve: FOLVANE_PORT is not a port number: $port" >&2
  exit 2
fi
if (($# > 1)); then
  echo "usage: $0 [DIRECTORY]" >&2
  exit 2
fi

if (($# == 1)); then
  if [[ ! -d $1 ]]; then
    echo "serve: not a directory: $1" >&2
    exit 2
  fi
  tree=$(cd "$1" && pwd -P)
else
  tree=$repo/.serve/tree
  mkdir -p "$tree"
fi

EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev lighttpd curl

build=$repo/build-serve
BuildFolvane "$build"

# One runtime directory per port, so that two instances keep apart logs.
runtime=$repo/.serve/port-$port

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

if ! StartLighttpd "$build/folvane" "$tree" "$port" "$runtime"; then
  echo "serve: lighttpd did not start on 127.0.0.1:$port" \
    "(is the port taken? try FOLVANE_PORT=...)" >&2
  tail -n 5 "$runtime/stdout.log" "$runtime/error.log" >&2 2>/dev/null || true
  exit 1
fi

url=http://127.0.0.1:$port/dav/
echo "serving $tree"
echo "at $url"
echo "logs in $runtime (breakage.log has folvane's failure lines)"
echo "press Ctrl-C to stop"

# A signal interrupts this wait and runs the trap; lighttpd ending by itself
# ends the command with its status.
status=0
wait "$server_pid" || status=$?
trap - EXIT
echo "serve: lighttpd exited with status $status" >&2
exit "$status"
