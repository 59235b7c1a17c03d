#!/usr/bin/env bash
# The cost of each state store per lock-using request (LOCK, a small PUT
# with its token, UNLOCK): no database, SQLite and PostgreSQL, as CGI and
# as FastCGI, side by side in one run (bench/state_stores.py).
#
#   bench/state_stores.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. ROUNDS sets
# the number of rounds (default 300). PostgreSQL is a private server of the
# bench's own (scripts/pg_lib.sh), in its scratch directory, on a Unix
# socket only, with its usual settings (fsync on), and stopped by its PID at
# the end; folvane, run as the bench's own user, connects as the role of
# that name, by peer authentication.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
source "$repo/scripts/pg_lib.sh"
BenchPackages postgresql python3 || exit 1

BenchBinary "$@" || exit 1
rounds=${ROUNDS:-300}
BenchWork folvane-stores
chmod 0755 "$work"
mkdir -p "$work/run"

pg_pid=
StopAll() {
  StopPostgres
  rm -rf "$work"
}
trap StopAll EXIT
if ! StartPostgres "$work/pg" "$(id -un)"; then
  echo "state_stores: $pg_reason" >&2
  exit 1
fi

echo "folvane: $binary; PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}'); $(nproc) cores"
python3 "$repo/bench/state_stores.py" "$binary" "$pg_uri" "$work/run" "$rounds"
