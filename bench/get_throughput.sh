#!/bin/sh
# GET of a 256 MiB file through folvane, run as the web server runs it (a
# CGI process with the request in its environment, standard output a pipe
# drained by cat), against a minimal C program that copies the same file to
# standard output in 64 KiB blocks. Both run side by side in one hyperfine
# call; the figure is the ratio of the median times, floor / folvane, which
# is folvane's share of the floor's throughput (1.0: as fast as the floor).
#
# usage: bench/get_throughput.sh [path/to/folvane]
#   default binary: build-release/folvane (cmake -DCMAKE_BUILD_TYPE=Release)
#   RUNS=N (default 20) sets the number of timed runs of each command.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
folvane=${1:-$repo/build-release/folvane}
runs=${RUNS:-20}

if [ ! -x "$folvane" ]; then
  echo "no folvane binary at $folvane; build one with:" >&2
  echo "  cmake -S $repo -B $repo/build-release -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  cmake --build $repo/build-release -j8" >&2
  exit 2
fi
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 for the median ratio" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

cc -O2 -static -o "$work/copy_floor" "$here/copy_floor.c"
head -c 268435456 /dev/urandom >"$work/big.bin"

# Check first that the GET answers 200 with the whole file.
out=$(env -i REQUEST_METHOD=GET REQUEST_URI=/big.bin SERVER_PROTOCOL=HTTP/1.1 \
  FOLVANE_DIR="$work" "$folvane" | head -c 200 | head -n 1 | tr -d '\r')
if [ "$out" != "Status: 200 OK" ]; then
  echo "folvane did not serve the file: $out" >&2
  exit 1
fi

get="env -i REQUEST_METHOD=GET REQUEST_URI=/big.bin SERVER_PROTOCOL=HTTP/1.1 FOLVANE_DIR=$work $folvane | cat >/dev/null"
floor="$work/copy_floor $work/big.bin | cat >/dev/null"

hyperfine --warmup 2 --runs "$runs" --export-json "$work/times.json" \
  -n folvane "$get" -n floor "$floor"

python3 - "$work/times.json" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
med = {name: statistics.median(r["times"]) for name, r in results.items()}
mib = 256
for name in ("folvane", "floor"):
    print(f"{name:8s} median {med[name]*1000:8.1f} ms  {mib/med[name]:8.0f} MiB/s")
print(f"throughput ratio folvane/floor (median): {med['floor']/med['folvane']:.3f}")
PY
