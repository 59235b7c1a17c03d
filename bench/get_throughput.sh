#!/usr/bin/env bash
# GET of a 256 MiB file through folvane, run as the web server runs it (a
# CGI process with the request in its environment, standard output a pipe
# drained by cat), against a minimal C program that copies the same file to
# standard output in 64 KiB blocks. Both run side by side in one hyperfine
# call; the figure is the ratio of the median times, floor / folvane, which
# is folvane's share of the floor's throughput (1.0: as fast as the floor).
#
#   bench/get_throughput.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed runs of each (default 20).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages hyperfine

BenchBinary "$@"
runs=${RUNS:-20}

BenchWork folvane-bench
trap 'exit 130' INT TERM

cc -O2 -static -o "$work/copy_floor" "$repo/bench/copy_floor.c"
head -c 268435456 /dev/urandom >"$work/big.bin"

get_env=(env -i REQUEST_METHOD=GET REQUEST_URI=/big.bin
  SERVER_PROTOCOL=HTTP/1.1 FOLVANE_DIR="$work" "$binary")

# First check that the GET answers 200 with the whole file.
# (head ends the reader early, so the pipeline's own status is no verdict.)
status=$(timeout 60 "${get_env[@]}" </dev/null | head -n 1 | tr -d '\r' ||
  true)
if [[ $status != "Status: 200 OK" ]]; then
  echo "bench: folvane did not serve the file: $status" >&2
  exit 1
fi

get_command=$(printf '%q ' "${get_env[@]}")
hyperfine --style basic --warmup 2 --runs "$runs" \
  --export-csv "$work/times.csv" \
  -n folvane "$get_command </dev/null | cat >/dev/null" \
  -n floor "$work/copy_floor $work/big.bin | cat >/dev/null"

ThroughputReport "$work/times.csv" floor 256
