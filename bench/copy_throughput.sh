#!/usr/bin/env bash
# COPY of a 256 MiB file through folvane, run as the web server runs it (a
# CGI process with the request in its environment), against cp of the same
# file on the same file system. Both run side by side in one hyperfine call;
# before every run the destination is removed and the dirty pages of the
# previous one are written out, so each run creates a fresh file and pays
# for no one else's writeback. The figure is the ratio of the median times,
# cp / folvane, which is folvane's share of cp's throughput (1.0: as fast
# as cp).
#
#   bench/copy_throughput.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed runs of each (default 20); the files live in a fresh
# directory below TMPDIR (default /tmp).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages hyperfine

BenchBinary "$@"
runs=${RUNS:-20}

BenchWork folvane-bench
trap 'exit 130' INT TERM

head -c 268435456 /dev/urandom >"$work/big.bin"

copy_env=(env -i REQUEST_METHOD=COPY REQUEST_URI=/big.bin
  SERVER_PROTOCOL=HTTP/1.1 HTTP_DESTINATION=/copy.bin FOLVANE_DIR="$work"
  "$binary")

# First check that the COPY answers 201 and copies every byte.
# (No pipe: a reader that stops after one line could end the check early.)
reply=$("${copy_env[@]}" </dev/null) || {
  echo "bench: folvane failed on the COPY" >&2
  exit 1
}
status=${reply%%$'\r'*}
if [[ $status != "Status: 201 Created" ]] ||
  ! cmp -s "$work/big.bin" "$work/copy.bin"; then
  echo "bench: folvane did not copy the file: $status" >&2
  exit 1
fi

copy_command=$(printf '%q ' "${copy_env[@]}")
hyperfine --style basic --warmup 2 --runs "$runs" \
  --prepare "rm -f $work/copy.bin; sync" \
  --export-csv "$work/times.csv" \
  -n folvane "$copy_command </dev/null >/dev/null" \
  -n cp "cp $work/big.bin $work/copy.bin"

ThroughputReport "$work/times.csv" cp 256
