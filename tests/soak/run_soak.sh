#!/usr/bin/env bash
# The soak through lighttpd: folvane served as the serve command serves it
# (run as an unprivileged user when started by root), tests/soak/soak.py's
# clients against it, then the checks of the disk.
#
#   tests/soak/run_soak.sh FOLVANE_BINARY [--seconds N] [--clients N]
#     [--state-db] [--fastcgi]
#
# --state-db gives folvane a state database (FOLVANE_STATE_DB), so that locks
# outlive requests. --fastcgi serves through lighttpd's mod_fastcgi, with
# four resident workers (the package's FastCGI snippet) in place of a CGI
# process per request: more clients than workers, so requests queue for
# them. Closes with "soak: N passed, N failed"; lighttpd is stopped by its
# PID on every way out.
set -uo pipefail

if (($# < 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY [--seconds N] [--clients N] [--state-db]" \
    "[--fastcgi]" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
binary=$(AbsolutePath "$1")
shift
# --fastcgi is this script's; the rest go to the clients.
mode=cgi soak_args=()
for a in "$@"; do
  if [[ $a == --fastcgi ]]; then
    mode=fastcgi
  else
    soak_args+=("$a")
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-soak.XXXXXX")
server_pid=
Cleanup() {
  StopPid "$server_pid"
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
for a in ${soak_args[@]+"${soak_args[@]}"}; do
  [[ $a == --state-db ]] && export FOLVANE_STATE_DB=$work/state/state.db
done

for _ in $(seq 20); do
  port=$(FreePort) || break
  StartLighttpd "$binary" "$tree" "$port" "$runtime" "$mode" && break
  port=
done
if [[ -z $port || -z $server_pid ]]; then
  echo "soak: lighttpd did not start; its output:" >&2
  cat "$runtime/stdout.log" "$runtime/error.log" >&2 2>/dev/null
  echo "soak: 0 passed, 1 failed"
  exit 1
fi

status=0
python3 "$repo/tests/soak/soak.py" --port "$port" --tree "$tree" \
  ${soak_args[@]+"${soak_args[@]}"} || status=$?
# A CGI's standard error reaches the breakage log; FastCGI's STDERR stream,
# lighttpd's error log.
if [[ -s $runtime/breakage.log ]]; then
  echo "soak: folvane wrote on standard error:"
  head -n 20 "$runtime/breakage.log" | sed 's/^/       /'
fi
if grep -q 'FastCGI-stderr' "$runtime/error.log" 2>/dev/null; then
  echo "soak: folvane wrote on its STDERR stream:"
  grep 'FastCGI-stderr' "$runtime/error.log" | head -n 20 | sed 's/^/       /'
fi
if ((status == 0)); then
  echo "soak: 1 passed, 0 failed"
else
  echo "soak: 0 passed, 1 failed"
fi
exit "$status"
