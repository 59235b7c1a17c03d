#!/usr/bin/env bash
# The cost of each state store per lock-using request (LOCK, a small PUT
# with its token, UNLOCK): no database, SQLite and PostgreSQL, as CGI and
# as FastCGI, side by side in one run (bench/state_stores.py).
#
#   bench/state_stores.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. ROUNDS sets
# the number of rounds (default 300). PostgreSQL is a private server of the
# bench's own, in its scratch directory, on a Unix socket only, with its
# usual settings (fsync on), run as the postgres user when the bench runs
# as root, and stopped by its PID at the end.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages postgresql python3 || exit 1

BenchBinary "$@" || exit 1
rounds=${ROUNDS:-300}
BenchWork folvane-stores
chmod 0755 "$work"

bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
# setpriv changes user and then runs the program in its own place (no
# child), so that $! below is the server itself.
runas=()
if ((EUID == 0)); then
  chown postgres: "$work"
  runas=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
mkdir -p "$work/pg" "$work/sock" "$work/run"
chown "$(stat -c %u:%g "$work")" "$work/pg" "$work/sock"
"${runas[@]}" "$bin/initdb" -D "$work/pg/data" -U postgres -A trust \
  --no-locale -E UTF8 >"$work/initdb.log" 2>&1 || {
  cat "$work/initdb.log"
  exit 1
}
# Started in the background directly, so that $! is the server itself.
"${runas[@]}" "$bin/postgres" -D "$work/pg/data" -k "$work/sock" \
  -c listen_addresses= >"$work/server.log" 2>&1 &
server=$!
StopServer() {
  trap - EXIT INT TERM
  kill -INT "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap StopServer EXIT
trap 'StopServer; exit 1' INT TERM
for _ in $(seq 100); do
  "$bin/pg_isready" -q -h "$work/sock" && break
  sleep 0.1
done
"$bin/psql" -q -h "$work/sock" -U postgres -c "CREATE DATABASE bench" \
  postgres || exit 1

echo "folvane: $binary; PostgreSQL $("$bin/postgres" --version | awk '{print $3}'); $(nproc) cores"
python3 "$repo/bench/state_stores.py" "$binary" \
  "postgresql://postgres@/bench?host=$work/sock" "$work/run" "$rounds"
