#!/usr/bin/env bash
# What the durable commit of a PROPPATCH costs: its write transaction with
# synchronous=FULL against the same with NORMAL, each in a process of its
# own, interleaved in one loop (bench/durability_run.c), medians and their
# ratio; beside them PROPPATCH (durable) and LOCK (not) through folvane.
#
#   bench/durability.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of rounds (default 300). The database lives in a temporary
# directory; TMPDIR picks the file system (and so the disk) it is on, which
# is what the syncs cost.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages

BenchBinary "$@"
runs=${RUNS:-300}

BenchWork folvane-durability
cc -O2 -Wall -o "$work/durability_run" "$repo/bench/durability_run.c" \
  -lsqlite3
mkdir "$work/tree" "$work/state"
printf 'hello, world\n' >"$work/tree/f"
"$work/durability_run" "$binary" "$work/tree" "$work/state/s.db" "$runs"
