#!/usr/bin/env bash
# The cost of the state database per request: LOCK, a PUT of a small file
# with the lock's token in its If header, and UNLOCK, each with
# FOLVANE_STATE_DB set and without it; then OPTIONS and GET, which must cost
# the same either way. folvane runs directly as a CGI process (as in
# bench/startup.sh), both modes interleaved in one loop (bench/statedb_run.c)
# and compared by their medians. The last row puts the floor of any CGI
# program beside the floor of one that opens the database and writes a row.
# Then the same requests in FastCGI mode (bench/statedb_fastcgi.py): two
# resident workers, one keeping the database open, driven side by side.
#
#   bench/statedb.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of rounds (default 1000). The database lives in a temporary
# directory; TMPDIR picks the file system it is on.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages python3

BenchBinary "$@"
runs=${RUNS:-1000}

BenchWork folvane-bench
cc -O2 -Wall -o "$work/statedb_run" "$repo/bench/statedb_run.c"
# The floors (see StaticFloor in bench/bench_lib.sh): the CGI floor, and
# the least a process pays to open the database and write one row in it
# (bench/sqlite_floor.c), the "floor" row.
StaticFloor cgi_floor "$repo/bench/floor.c"
# A static link against SQLite warns that its extension loading needs the
# shared C library; that warning is dropped, any other message is shown.
StaticFloor sqlite_floor "$repo/bench/sqlite_floor.c" -lsqlite3 -lm \
  2> >(grep -v -e "dlopen" -e "unixDlOpen" >&2)
mkdir "$work/tree" "$work/state"
printf 'hello, world\n' >"$work/tree/m.txt"
printf 'hello, world\n' >"$work/tree/d.txt"

"$work/statedb_run" "$binary" "$work/tree" "$work/state/locks.db" "$runs" \
  "$work/sqlite_floor" "$work/cgi_floor"

echo
python3 "$repo/bench/statedb_fastcgi.py" "$binary" "$work" "$runs"
