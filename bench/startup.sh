#!/usr/bin/env bash
# Cost of small requests, each a whole process: folvane run directly as a
# CGI process against the floor of any CGI (bench/floor.c, linked
# statically: start, write a fixed reply, exit). Every row times folvane and
# the floor side by side and prints the ratio of the medians, so that the
# machine's speed on the day cancels out.
#
#   bench/startup.sh [FOLVANE_BINARY]
#
# Rows: OPTIONS; GET and HEAD of a 4 KiB file whose extension the host's
# media-type files register (.txt); GET of a 4 KiB file whose type is
# sniffed (an extension nobody registers); PROPFIND Depth 0 of a file; and
# PROPFIND Depth 1 of a folder of 20 files, as a file manager opens it.
#
# On a machine busy with other work, a process started by the bench can
# wait a whole scheduler tick for a processor, which swamps what is timed;
# run it then as root with a real-time priority (chrt -f 10 bench/startup.sh).
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed runs of each command in each row (default 300), ROUNDS
# the number of rounds they are split into (default 5).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"
source "$repo/scripts/server_lib.sh"
EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev hyperfine

FolvaneBinary "$repo/build-bench" "$@"
runs=${RUNS:-300}
rounds=${ROUNDS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Both programs are timed from copies written in one go, as an install
# writes them: a file the linker wrote piece by piece was measured to start
# 10 to 25% slower (more page faults at exec), and by a different share for
# each program, which would skew the ratio.
cc -O2 -static -o "$work/floor.linked" "$repo/bench/floor.c"
cp "$work/floor.linked" "$work/floor"
cp "$binary" "$work/folvane"
binary=$work/folvane
tree=$work/tree
mkdir -p "$tree/folder"
head -c 4096 /dev/zero | tr '\0' 'a' >"$tree/small.txt"
head -c 4096 /dev/zero | tr '\0' 'b' >"$tree/small.qqzz"
for i in $(seq -w 1 20); do
  printf 'x' >"$tree/folder/f$i.txt"
done

# What a web server passes with every request; nothing else of the caller's
# environment gets through. The floor ignores it all.
common_env=(
  SCRIPT_NAME=/dav
  SERVER_PROTOCOL=HTTP/1.1
  HTTP_HOST=127.0.0.1
  REMOTE_ADDR=127.0.0.1
  REMOTE_PORT=40000
  FOLVANE_DIR="$tree"
  FOLVANE_URL_PREFIX=/dav
)

# Row NAME EXPECTED_STATUS VAR=VALUE...: checks folvane's reply once, then
# times folvane and the floor with the request's environment. The runs are
# split into rounds, each a hyperfine run of both (in turn first), and the
# row's ratio is the median of the rounds' ratios: the machine's speed
# drifts, and a ratio taken within a round is not moved by it.
Row() {
  local name=$1 expected=$2
  shift 2
  local request_env=("${common_env[@]}" "$@") reply round
  # Into a file first: a reader that stops early would end folvane by
  # SIGPIPE.
  timeout 60 env -i "${request_env[@]}" "$binary" </dev/null >"$work/reply"
  reply=$(head -n 1 "$work/reply" | tr -d '\r')
  if [[ $reply != "Status: $expected"* ]]; then
    echo "bench: $name: folvane answered '$reply', not $expected" >&2
    exit 1
  fi
  : >"$work/rounds"
  for ((round = 0; round < rounds; round++)); do
    local order=(-n folvane "$binary" -n floor "$work/floor")
    if ((round % 2 == 1)); then
      order=(-n floor "$work/floor" -n folvane "$binary")
    fi
    env -i PATH="$PATH" HOME="$work" "${request_env[@]}" \
      hyperfine -N --style none --warmup 20 --runs "$((runs / rounds))" \
      --output null --export-csv "$work/times.csv" "${order[@]}" \
      >/dev/null 2>"$work/hyperfine.log"
    # CSV columns: command,mean,stddev,median,user,system,min,max
    awk -F, '$1 == "folvane" { a = $4 } $1 == "floor" { b = $4 }
      END { print a, b, a / b }' "$work/times.csv" >>"$work/rounds"
  done
  sort -n -k3 "$work/rounds" | awk -v name="$name" '
    { a[NR] = $1; b[NR] = $2; r[NR] = $3 }
    END {
      m = int((NR + 1) / 2)
      printf "%-34s folvane %7.3f ms  floor %7.3f ms  ratio %5.2f\n",
        name, a[m] * 1000, b[m] * 1000, r[m]
    }'
}

echo "medians of $runs runs each, ratio: the median of $rounds rounds"
Row "OPTIONS" 200 REQUEST_METHOD=OPTIONS REQUEST_URI=/dav/ PATH_INFO=/
Row "GET 4 KiB, registered (.txt)" 200 \
  REQUEST_METHOD=GET REQUEST_URI=/dav/small.txt
Row "HEAD 4 KiB, registered (.txt)" 200 \
  REQUEST_METHOD=HEAD REQUEST_URI=/dav/small.txt
Row "GET 4 KiB, sniffed (.qqzz)" 200 \
  REQUEST_METHOD=GET REQUEST_URI=/dav/small.qqzz
Row "PROPFIND Depth 0 of a file" 207 \
  REQUEST_METHOD=PROPFIND REQUEST_URI=/dav/small.txt HTTP_DEPTH=0 \
  CONTENT_LENGTH=0
Row "PROPFIND Depth 1, 20 files" 207 \
  REQUEST_METHOD=PROPFIND REQUEST_URI=/dav/folder/ HTTP_DEPTH=1 \
  CONTENT_LENGTH=0
