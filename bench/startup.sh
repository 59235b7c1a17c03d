#!/usr/bin/env bash
# Start-up cost: times a complete OPTIONS request of folvane, run directly as
# a CGI process, against the floor of any CGI (bench/floor.c, linked
# statically: start, write a fixed reply, exit), side by side in one run,
# and prints the ratio of the medians.
#
#   bench/startup.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed runs of each (default 2000).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"
source "$repo/scripts/server_lib.sh"
EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev hyperfine

FolvaneBinary "$repo/build-bench" "$@"
runs=${RUNS:-2000}

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/floor" "$repo/bench/floor.c"
mkdir "$work/tree"

# The request, as a web server would pass it. Both commands inherit it; the
# floor ignores it. Nothing else of the caller's environment gets through.
request_env=(
  REQUEST_METHOD=OPTIONS
  REQUEST_URI=/dav/
  SCRIPT_NAME=/dav
  PATH_INFO=/
  SERVER_PROTOCOL=HTTP/1.1
  HTTP_HOST=127.0.0.1
  REMOTE_ADDR=127.0.0.1
  REMOTE_PORT=40000
  FOLVANE_DIR="$work/tree"
  FOLVANE_URL_PREFIX=/dav
)

reply=$(timeout 60 env -i "${request_env[@]}" "$binary" </dev/null)
if [[ $reply != "Status: 200 OK"* ]]; then
  echo "bench: folvane did not answer OPTIONS with 200:" >&2
  printf '%s\n' "$reply" | head -n 5 >&2
  exit 1
fi

env -i PATH="$PATH" HOME="$work" "${request_env[@]}" \
  hyperfine -N --style basic --warmup 100 --runs "$runs" \
  --output null --export-csv "$work/times.csv" \
  -n folvane "$binary" -n floor "$work/floor"

# CSV columns: command,mean,stddev,median,user,system,min,max
awk -F, '
  $1 == "folvane" { folvane = $4 }
  $1 == "floor" { floor = $4 }
  END {
    printf "median: folvane %.3f ms, floor %.3f ms, ratio %.2f\n",
      folvane * 1000, floor * 1000, folvane / floor
  }' "$work/times.csv"
