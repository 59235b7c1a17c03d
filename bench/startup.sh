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
# the number of timed runs of each program in each row (default 1000).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages

BenchBinary "$@"
runs=${RUNS:-1000}

BenchWork folvane-bench
# Both programs are timed from copies written in one go, as an install
# writes them (see StaticFloor in bench/bench_lib.sh for why).
StaticFloor floor "$repo/bench/floor.c"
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

# folvane and the floor run in turn, run after run (bench/startup_run.c):
# on a shared machine the speed drifts by tens of percent within seconds,
# and timing all of one program's runs before the other's (as a general
# command timer does) would put that drift into the ratio.
cc -O2 -Wall -o "$work/startup_run" "$repo/bench/startup_run.c"
env -i "${common_env[@]}" "$work/startup_run" "$binary" "$work/floor" "$runs" \
  "OPTIONS" 200 REQUEST_METHOD=OPTIONS REQUEST_URI=/dav/ PATH_INFO=/ ";" \
  "GET 4 KiB, registered (.txt)" 200 \
  REQUEST_METHOD=GET REQUEST_URI=/dav/small.txt ";" \
  "HEAD 4 KiB, registered (.txt)" 200 \
  REQUEST_METHOD=HEAD REQUEST_URI=/dav/small.txt ";" \
  "GET 4 KiB, sniffed (.qqzz)" 200 \
  REQUEST_METHOD=GET REQUEST_URI=/dav/small.qqzz ";" \
  "PROPFIND Depth 0 of a file" 207 \
  REQUEST_METHOD=PROPFIND REQUEST_URI=/dav/small.txt HTTP_DEPTH=0 \
  CONTENT_LENGTH=0 ";" \
  "PROPFIND Depth 1, 20 files" 207 \
  REQUEST_METHOD=PROPFIND REQUEST_URI=/dav/folder/ HTTP_DEPTH=1 \
  CONTENT_LENGTH=0
