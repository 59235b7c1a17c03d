#!/usr/bin/env bash
# PUT of a 256 MiB body through folvane, run as the web server runs it (a
# CGI process with the request in its environment and the body on standard
# input), against a minimal C program that copies standard input into a
# temporary file in the same directory in 64 KiB blocks, fsyncs it and
# renames it over the target. Both run side by side in one hyperfine call;
# the figure is the ratio of the median times, floor / folvane, which is
# folvane's share of the floor's throughput (1.0: as fast as the floor).
# Then folvane's peak resident memory for a 16 MiB and the 256 MiB body:
# equal figures mean memory does not grow with the body.
#
#   bench/put_throughput.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed runs of each (default 10).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages hyperfine time

BenchBinary "$@"
runs=${RUNS:-10}

# The tree must be on a disk-backed file system for fsync to mean anything;
# TMPDIR chooses where.
BenchWork folvane-bench
trap 'exit 130' INT TERM

cc -O2 -static -o "$work/put_floor" "$repo/bench/put_floor.c"
mkdir "$work/tree"
head -c 268435456 /dev/urandom >"$work/big.bin"
head -c 16777216 /dev/urandom >"$work/small.bin"

# PutEnv SIZE: the command that PUTs a body of SIZE bytes to /big.bin.
PutEnv() {
  put_env=(env -i REQUEST_METHOD=PUT REQUEST_URI=/big.bin
    SERVER_PROTOCOL=HTTP/1.1 CONTENT_LENGTH="$1" FOLVANE_DIR="$work/tree"
    "$binary")
}

# First check that the PUT answers 201 and stores the whole body.
PutEnv 268435456
status=$(timeout 120 "${put_env[@]}" <"$work/big.bin" | head -n 1 | tr -d '\r')
if [[ $status != "Status: 201 Created" ]] ||
  ! cmp -s "$work/big.bin" "$work/tree/big.bin"; then
  echo "bench: folvane did not store the body: $status" >&2
  exit 1
fi

put_command=$(printf '%q ' "${put_env[@]}")
hyperfine --style basic --warmup 1 --runs "$runs" \
  --export-csv "$work/times.csv" \
  -n folvane "$put_command <$work/big.bin >/dev/null" \
  -n floor "$work/put_floor $work/tree/big.bin <$work/big.bin"

ThroughputReport "$work/times.csv" floor 256

for body in small big; do
  size=$(stat -c %s "$work/$body.bin")
  PutEnv "$size"
  rss=$(/usr/bin/time -v "${put_env[@]}" <"$work/$body.bin" 2>&1 >/dev/null |
    sed -n 's/^\tMaximum resident set size (kbytes): //p')
  echo "peak RSS of folvane, $((size / 1048576)) MiB body: $rss KiB"
done
