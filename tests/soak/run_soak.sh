#!/usr/bin/env bash
# The soak through lighttpd: folvane served as the serve command serves it
# (run as an unprivileged user when started by root), tests/soak/soak.py's
# clients against it, then the checks of the disk.
#
#   tests/soak/run_soak.sh FOLVANE_BINARY [--seconds N] [--clients N]
#     [--state-db] [--fastcgi] [--postgres] [--two-hosts]
#
# --state-db gives folvane a state database (FOLVANE_STATE_DB), so that locks
# outlive requests. --fastcgi serves through lighttpd's mod_fastcgi, with
# four resident workers (the package's FastCGI snippet) in place of a CGI
# process per request: more clients than workers, so requests queue for
# them. --postgres keeps the state in a private PostgreSQL server
# (scripts/pg_lib.sh) in place of a SQLite file. --two-hosts adds a second
# front-end, as another host would serve the tree: a second lighttpd
# running folvane the other way (FastCGI beside CGI, CGI beside FastCGI)
# with the same state; every other client goes through it. It serves the
# tree itself, not a bind mount of it as tests/e2e/multi_host.sh does:
# bindfs answers fstat of an open file by the file's path, so a reader of
# a file that the other front-end replaced meanwhile is told its
# successor's size, and a soak that checks every byte would count the
# mount's faults (an NFS client goes by file handle, and has none of
# these). Closes with "soak: N passed, N failed" (and "1 skipped" where
# PostgreSQL cannot be had here); the servers and PostgreSQL are stopped by
# their PIDs on every way out.
set -uo pipefail

if (($# < 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY [--seconds N] [--clients N] [--state-db]" \
    "[--fastcgi] [--postgres] [--two-hosts]" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/scripts/pg_lib.sh"
binary=$(AbsolutePath "$1")
shift
# --fastcgi, --postgres and --two-hosts are this script's; the rest go to
# the clients (--postgres as --state-db).
mode=cgi postgres='' two_hosts='' soak_args=()
for a in "$@"; do
  case $a in
    --fastcgi) mode=fastcgi ;;
    --postgres)
      postgres=1
      soak_args+=(--state-db)
      ;;
    --two-hosts) two_hosts=1 ;;
    *) soak_args+=("$a") ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-soak.XXXXXX")
server_pid='' a_pid='' b_pid='' pg_pid=''
Cleanup() {
  StopPid "$a_pid"
  StopPid "$b_pid"
  StopPostgres
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
runtime=$work/runtime
mkdir -p "$tree" "$runtime" "$work/state"
serve_user=$(ServeUser "$tree")
if [[ -n $serve_user ]]; then
  chown -R "$serve_user:$(id -gn "$serve_user")" "$tree" "$work/state" &&
    chmod 0755 "$work" || exit 1
fi

# SkipSoak REASON: what the soak needs cannot be had here.
SkipSoak() {
  echo "soak: skipped ($1)"
  echo "soak: 0 passed, 0 failed, 1 skipped"
  exit 0
}

if [[ -n $postgres ]]; then
  # fsync off: the cluster is thrown away at the end.
  StartPostgres "$work/pg" "${serve_user:-$(id -un)}" fsync=off ||
    SkipSoak "$pg_reason"
  export FOLVANE_STATE_DB=$pg_uri
else
  for a in ${soak_args[@]+"${soak_args[@]}"}; do
    [[ $a == --state-db ]] && export FOLVANE_STATE_DB=$work/state/state.db
  done
fi

# StartFrontEnd TREE RUNTIME MODE: lighttpd on a free port serving TREE;
# sets port and server_pid, or ends the soak as failed.
StartFrontEnd() {
  mkdir -p "$2"
  for _ in $(seq 20); do
    port=$(FreePort) || break
    StartLighttpd "$binary" "$1" "$port" "$2" "$3" && return 0
  done
  echo "soak: lighttpd ($3) did not start; its output:" >&2
  cat "$2/stdout.log" "$2/error.log" >&2 2>/dev/null
  echo "soak: 0 passed, 1 failed"
  exit 1
}
StartFrontEnd "$tree" "$runtime" "$mode"
a_pid=$server_pid a_port=$port
runtimes=("$runtime") second=()
if [[ -n $two_hosts ]]; then
  other=fastcgi
  [[ $mode == fastcgi ]] && other=cgi
  StartFrontEnd "$tree" "$work/runtime-b" "$other"
  b_pid=$server_pid
  runtimes+=("$work/runtime-b") second=(--second-port "$port")
  echo "soak: lighttpd ($mode) on $a_port and lighttpd ($other) on $port" \
    "serve $tree"
fi

status=0
python3 "$repo/tests/soak/soak.py" --port "$a_port" --tree "$tree" \
  ${second[@]+"${second[@]}"} ${soak_args[@]+"${soak_args[@]}"} || status=$?
# A CGI's standard error reaches the breakage log; FastCGI's STDERR stream,
# lighttpd's error log.
for r in "${runtimes[@]}"; do
  if [[ -s $r/breakage.log ]]; then
    echo "soak: folvane wrote on standard error ($r):"
    head -n 20 "$r/breakage.log" | sed 's/^/       /'
  fi
  if grep -q 'FastCGI-stderr' "$r/error.log" 2>/dev/null; then
    echo "soak: folvane wrote on its STDERR stream ($r):"
    grep 'FastCGI-stderr' "$r/error.log" | head -n 20 | sed 's/^/       /'
  fi
done
if ((status == 0)); then
  echo "soak: 1 passed, 0 failed"
else
  echo "soak: 0 passed, 1 failed"
fi
exit "$status"
