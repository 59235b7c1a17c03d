#!/usr/bin/env bash
# What each web server adds to a request: times GET of a small file and a
# PROPFIND Depth 1 of a collection of 100 files through lighttpd, Apache
# httpd (mod_cgid) and nginx with fcgiwrap, each configured with the
# package's snippet, side by side in one run, and prints the median per
# request and the ratio to lighttpd's.
#
#   bench/servers.sh [FOLVANE_BINARY]
#
# Without an argument folvane is built (Release) in build-bench. RUNS sets
# the number of timed requests of each kind per server (default 300). The
# servers are started on free loopback ports and stopped by their PIDs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages lighttpd apache2 nginx fcgiwrap curl

BenchBinary "$@"
runs=${RUNS:-300}

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-bench.XXXXXX")
chmod 0755 "$work"
server_pid='' helper_pid=''
trap 'StopServer; rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/many"
printf 'hello\n' >"$tree/small.txt"
for i in $(seq 100); do printf '%s\n' "$i" >"$tree/many/f$i.txt"; done
user=$(ServeUser "$tree")
[[ -z $user ]] || chown -R "$user:$(id -gn "$user")" "$tree"

# Median SECONDS...: the median of the arguments, in milliseconds.
Median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.2f", 1000 * v[int((NR + 1) / 2)] }'
}

# TimeRequests URL CURL_ARG...: prints the median time of runs requests.
TimeRequests() {
  local url=$1 times=()
  shift
  for _ in $(seq "$runs"); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "$@" "$url")")
  done
  Median "${times[@]}"
}

declare -A get_ms propfind_ms
for server in lighttpd apache nginx; do
  port=$(FreePort)
  StartServerOf "$server" "$binary" "$tree" "$port" "$work/run-$server"
  base=http://127.0.0.1:$port/dav
  curl -s -o /dev/null "$base/small.txt" # warm the page cache
  get_ms[$server]=$(TimeRequests "$base/small.txt")
  propfind_ms[$server]=$(TimeRequests "$base/many/" -X PROPFIND -H "Depth: 1")
  StopServer
done

printf '%-10s %14s %10s %18s %10s\n' server "GET small ms" ratio \
  "PROPFIND 100 ms" ratio
for server in lighttpd apache nginx; do
  printf '%-10s %14s %10s %18s %10s\n' "$server" "${get_ms[$server]}" \
    "$(awk -v a="${get_ms[$server]}" -v b="${get_ms[lighttpd]}" \
      'BEGIN { printf "%.2f", a / b }')" "${propfind_ms[$server]}" \
    "$(awk -v a="${propfind_ms[$server]}" -v b="${propfind_ms[lighttpd]}" \
      'BEGIN { printf "%.2f", a / b }')"
done
