#!/usr/bin/env bash
# The cost of flushing directories: MKCOL, MOVE (within one collection and
# across two) and DELETE through folvane against a baseline folvane binary
# (one that does not flush them), with PUT, which flushed before, as the
# reference. Each command runs BATCH requests one after another, as CGI
# processes the way a web server starts them; hyperfine times both binaries
# side by side, and the figure per method is the ratio of the medians,
# folvane / baseline (1.0: no cost).
#
#   bench/dir_sync.sh BASELINE_BINARY [FOLVANE_BINARY]
#
# Without FOLVANE_BINARY folvane is built (Release) in build-bench. RUNS
# sets the timed runs of each command (default 5), BATCH the requests per
# run (default 100). The tree must be on a disk-backed file system for fsync
# to mean anything; TMPDIR chooses where.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages hyperfine

if (($# < 1)); then
  echo "usage: bench/dir_sync.sh BASELINE_BINARY [FOLVANE_BINARY]" >&2
  exit 2
fi
baseline=$(AbsolutePath "$1")
shift
BenchBinary "$@"
runs=${RUNS:-5}
batch=${BATCH:-100}

BenchWork folvane-dirsync
trap 'exit 130' INT TERM

# A script per method: its prepare step lays out the tree, its run step
# sends the batch of requests with the binary named by $1.
cat >"$work/methods.sh" <<'SCRIPT'
set -euo pipefail
tree=$WORK/tree
Request() { # BINARY METHOD URI [DESTINATION]
  env -i REQUEST_METHOD="$2" REQUEST_URI="$3" SERVER_PROTOCOL=HTTP/1.1 \
    HTTP_HOST=localhost FOLVANE_DIR="$tree" ${4:+HTTP_DESTINATION="$4"} \
    CONTENT_LENGTH="${CONTENT_LENGTH:-0}" "$1" </dev/null >/dev/null
}
Fresh() { rm -rf "$tree" && mkdir -p "$tree/a" "$tree/b"; }
case $2 in
  prepare-mkcol | prepare-put) Fresh ;;
  prepare-move | prepare-move2)
    Fresh
    for ((i = 0; i < BATCH; i++)); do echo x >"$tree/a/f$i"; done
    sync ;;
  prepare-delete)
    Fresh
    for ((i = 0; i < BATCH; i++)); do mkdir -p "$tree/a/d$i/sub"; echo x >"$tree/a/d$i/sub/f"; done
    sync ;;
  mkcol) for ((i = 0; i < BATCH; i++)); do Request "$1" MKCOL "/a/c$i"; done ;;
  move) for ((i = 0; i < BATCH; i++)); do Request "$1" MOVE "/a/f$i" "/a/g$i"; done ;;
  move2) for ((i = 0; i < BATCH; i++)); do Request "$1" MOVE "/a/f$i" "/b/f$i"; done ;;
  delete) for ((i = 0; i < BATCH; i++)); do Request "$1" DELETE "/a/d$i"; done ;;
  put)
    for ((i = 0; i < BATCH; i++)); do
      echo x | CONTENT_LENGTH=2 env -i REQUEST_METHOD=PUT REQUEST_URI="/a/p$i" \
        SERVER_PROTOCOL=HTTP/1.1 CONTENT_LENGTH=2 FOLVANE_DIR="$tree" "$1" >/dev/null
    done ;;
esac
SCRIPT

# The requests must succeed before they are timed.
export WORK=$work BATCH=1
bash "$work/methods.sh" "$binary" prepare-move
status=$(env -i REQUEST_METHOD=MOVE REQUEST_URI=/a/f0 SERVER_PROTOCOL=HTTP/1.1 \
  HTTP_HOST=localhost HTTP_DESTINATION=/b/f0 FOLVANE_DIR="$work/tree" \
  "$binary" </dev/null | head -n 1 | tr -d '\r')
if [[ $status != "Status: 201 Created" ]]; then
  echo "bench: MOVE answered: $status" >&2
  exit 1
fi
export BATCH=$batch

printf '%-8s %12s %12s %7s\n' method "baseline ms" "folvane ms" ratio
for method in mkcol move move2 delete put; do
  hyperfine --style none --warmup 1 --runs "$runs" \
    --export-csv "$work/$method.csv" \
    --prepare "bash $work/methods.sh $baseline prepare-$method" \
    -n baseline "bash $work/methods.sh $baseline $method" \
    --prepare "bash $work/methods.sh $binary prepare-$method" \
    -n folvane "bash $work/methods.sh $binary $method" >/dev/null
  # CSV columns: command,mean,stddev,median,user,system,min,max
  awk -F, -v m="$method" -v n="$batch" '
    $1 == "baseline" { b = $4 }
    $1 == "folvane" { f = $4 }
    END { printf "%-8s %12.3f %12.3f %7.2f\n", m, b * 1000 / n, f * 1000 / n, f / b }
  ' "$work/$method.csv"
done
echo "(ms per request, medians of $runs runs of $batch requests; move2: across two collections)"
