#!/usr/bin/env bash
# folvane as a FastCGI responder against the WebDAV modules of lighttpd and
# Apache httpd, and against folvane as a CGI program, all in one run: the
# servers are started at once on loopback and each row is measured on all
# of them in turn, so that every ratio compares figures taken minutes
# apart at most.
#
#   bench/fastcgi.sh [FOLVANE_BINARY]
#
# The servers (each serving the same tree under /dav):
#   webdav-lighttpd  lighttpd's mod_webdav
#   dav-apache       Apache httpd's mod_dav (event MPM)
#   cgi-lighttpd     folvane as a CGI program through lighttpd, as served
#   fcgi-lighttpd    folvane through lighttpd's mod_fastcgi (bin-path,
#                    max-procs WORKERS)
#   fcgi-nginx       folvane listening on a Unix socket with
#                    FOLVANE_WORKERS=WORKERS, nginx's fastcgi_pass to it
#   fcgi-apache      the same, through Apache's mod_proxy_fcgi
#   floor-lighttpd,  a FastCGI responder that answers at once
#   floor-nginx      (bench/fcgi_floor.c) in folvane's place, GET 4 KiB only
# The rows: OPTIONS, GET of 4 KiB, PROPFIND Depth 0 of a file, PROPFIND
# Depth 1 of a collection of 1,000 files and PUT of 4 KiB, each at 1 and at
# 8 connections (wrk, keep-alive), in requests per second; then GET of a
# 256 MiB file (curl, one connection), in MB/s. Every request is first
# checked once on every server; a server that answers a row wrongly, or
# whose wrk run saw errors, shows "!" beside its figure.
#
# Without an argument folvane is built (Release) in build-bench. DURATION
# sets the seconds of each timed wrk run (default 5, after a 1 s warm-up
# run); LARGE_RUNS the GETs of the large file per server (default 5, the
# median taken); WORKERS the FastCGI workers (default 8). The servers are
# pinned to SERVER_CPUS (default 0-9), wrk and curl to CLIENT_CPUS (default
# 10-13).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages lighttpd lighttpd-mod-webdav apache2 nginx wrk curl python3

BenchBinary "$@"
duration=${DURATION:-5}
large_runs=${LARGE_RUNS:-5}
fastcgi_workers=${WORKERS:-8}
server_cpus=${SERVER_CPUS:-0-9}
client_cpus=${CLIENT_CPUS:-10-13}

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-fastcgi.XXXXXX")
chmod 0755 "$work"
pids=()
Cleanup() {
  local pid
  # The web servers first, then the processes they pass to.
  for pid in ${pids[@]+"${pids[@]}"}; do
    StopPid "$pid"
  done
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

# Every server, and whatever it starts, inherits the servers' CPUs from
# this shell; the clients are started on theirs.
taskset -cp "$server_cpus" $$ >/dev/null
Client() {
  taskset -c "$client_cpus" "$@"
}

tree=$work/tree
mkdir -p "$tree/many"
head -c 4096 /dev/urandom >"$tree/small.bin"
head -c 4096 /dev/urandom >"$tree/put.bin"
head -c 268435456 /dev/urandom >"$tree/large.bin"
(cd "$tree/many" && printf 'x' | tee f{0000..0999}.txt >/dev/null)
user=$(ServeUser "$tree")
[[ -z $user ]] || chown -R "$user:$(id -gn "$user")" "$tree"

# The floor of a FastCGI responder (bench/fcgi_floor.c) in folvane's place
# behind lighttpd and nginx, measured on GET of 4 KiB only: what the web
# server and the hop to its responder cost before folvane does anything.
cc -O2 -o "$work/fcgi_floor" "$repo/bench/fcgi_floor.c"

servers=(webdav-lighttpd dav-apache cgi-lighttpd fcgi-lighttpd fcgi-nginx
  fcgi-apache)
fastcgi_servers=(fcgi-lighttpd fcgi-nginx fcgi-apache)
floors=(floor-lighttpd floor-nginx)
declare -A base
for server in "${servers[@]}" "${floors[@]}"; do
  runtime=$work/run-$server
  started=
  # A port that someone takes meanwhile makes the server exit at once, so
  # another is tried.
  for _ in $(seq 5); do
    port=$(FreePort)
    server_pid='' helper_pid=''
    case $server in
      webdav-lighttpd) StartWebdavPeer lighttpd "$tree" "$port" "$runtime" ;;
      dav-apache) StartWebdavPeer apache "$tree" "$port" "$runtime" ;;
      cgi-lighttpd) StartLighttpd "$binary" "$tree" "$port" "$runtime" ;;
      fcgi-lighttpd) StartServerOf lighttpd-fastcgi "$binary" "$tree" "$port" "$runtime" ;;
      fcgi-nginx) StartServerOf nginx-fastcgi "$binary" "$tree" "$port" "$runtime" ;;
      fcgi-apache) StartServerOf apache-fastcgi "$binary" "$tree" "$port" "$runtime" ;;
      floor-lighttpd)
        StartServerOf lighttpd-fastcgi "$work/fcgi_floor" "$tree" "$port" "$runtime"
        ;;
      floor-nginx)
        StartServerOf nginx-fastcgi "$work/fcgi_floor" "$tree" "$port" "$runtime"
        ;;
    esac && started=1
    pids+=(${server_pid:+"$server_pid"} ${helper_pid:+"$helper_pid"})
    [[ -z $started ]] || break
  done
  if [[ -z $started ]]; then
    echo "bench: $server did not start; its logs:" >&2
    cat "$runtime"/*.log "$runtime"/logs/*.log "$runtime"/fcgi/*.log >&2 \
      2>/dev/null || true
    exit 1
  fi
  base[$server]=http://127.0.0.1:$port/dav
done

# The rows: name, label, path below /dav, wrk script, expected status.
rows=(options get propfind0 propfind1 put)
declare -A label path script want
label=([options]="OPTIONS" [get]="GET 4 KiB" [propfind0]="PROPFIND D0 file"
  [propfind1]="PROPFIND D1 1000" [put]="PUT 4 KiB")
path=([options]=/ [get]=/small.bin [propfind0]=/small.bin [propfind1]=/many/
  [put]=/put.bin)
want=([options]=200 [get]=200 [propfind0]=207 [propfind1]=207 [put]=201)
printf 'wrk.method = "OPTIONS"\n' >"$work/options.lua"
printf 'wrk.method = "GET"\n' >"$work/get.lua"
printf 'wrk.method = "PROPFIND"\nwrk.headers["Depth"] = "0"\n' \
  >"$work/propfind0.lua"
printf 'wrk.method = "PROPFIND"\nwrk.headers["Depth"] = "1"\n' \
  >"$work/propfind1.lua"
printf 'wrk.method = "PUT"\nwrk.body = string.rep("x", 4096)\n' \
  >"$work/put.lua"
# The same bodyless requests once through curl; curl's arguments per row.
declare -A curl_args
curl_args=([options]="-X OPTIONS" [get]="" [propfind0]="-X PROPFIND -H Depth:0"
  [propfind1]="-X PROPFIND -H Depth:1" [put]="-T $tree/put.bin")

# Every server is first asked each row once: the status must be the
# expected one, GET must bring the whole file and PROPFIND Depth 1 a
# response for each of the 1,001 members and the collection. A wrong answer
# marks the server's figures for that row.
declare -A wrong
for row in "${rows[@]}"; do
  for server in "${servers[@]}"; do
    # shellcheck disable=SC2086 # curl_args holds separate arguments
    got=$(Client curl -s -o "$work/reply" -w '%{http_code} %{size_download}' \
      ${curl_args[$row]} "${base[$server]}${path[$row]}") || got="curl failed"
    ok=1
    [[ ${got%% *} == "${want[$row]}" ]] ||
      [[ $row == put && ${got%% *} == 204 ]] || ok=
    [[ $row != get || ${got#* } == 4096 ]] || ok=
    if [[ $row == propfind1 ]]; then
      responses=$(grep -o '<[A-Za-z0-9]*:\?response[ >]' "$work/reply" | wc -l)
      ((responses == 1001)) || ok=
      got="$got, $responses responses"
    fi
    if [[ -z $ok ]]; then
      wrong[$row,$server]=1
      echo "note: $server answers ${label[$row]} with $got" \
        "(want ${want[$row]})" >&2
    fi
  done
done

# Wrk CONNECTIONS SCRIPT URL: prints the requests per second of a timed
# run after a warm-up, followed by "!" when wrk saw errors or replies
# other than 2xx and 3xx.
Wrk() {
  local connections=$1 script=$2 url=$3 threads out
  threads=$((connections < 4 ? connections : 4))
  Client wrk -t "$threads" -c "$connections" -d 1s -s "$script" "$url" \
    >/dev/null || true
  out=$(Client wrk -t "$threads" -c "$connections" -d "${duration}s" \
    -s "$script" "$url") || out="wrk failed"
  awk '/^Requests\/sec:/ { rate = $2 }
    /Non-2xx or 3xx responses:|Socket errors:|wrk failed/ { bad = 1 }
    END { printf "%.0f%s", rate, bad ? "!" : "" }' <<<"$out"
}

for server in "${floors[@]}"; do
  got=$(Client curl -s -o /dev/null -w '%{http_code} %{size_download}' \
    "${base[$server]}/small.bin") || got="curl failed"
  if [[ $got != "200 4096" ]]; then
    wrong[get,$server]=1
    echo "note: $server answers GET with $got" >&2
  fi
done

declare -A rate
for row in "${rows[@]}"; do
  for connections in 1 8; do
    measured=("${servers[@]}")
    [[ $row != get ]] || measured+=("${floors[@]}")
    for server in "${measured[@]}"; do
      figure=$(Wrk "$connections" "$work/$row.lua" \
        "${base[$server]}${path[$row]}")
      [[ -z ${wrong[$row,$server]-} || $figure == *! ]] || figure+="!"
      rate[$row,$connections,$server]=$figure
    done
  done
done

# GET of the large file: one connection, the median of large_runs, in MB/s
# (10^6 bytes).
declare -A mbps
for server in "${servers[@]}"; do
  speeds=()
  for _ in $(seq "$large_runs"); do
    speeds+=("$(Client curl -s -o /dev/null -w '%{speed_download}' \
      "${base[$server]}/large.bin")")
  done
  mbps[$server]=$(printf '%s\n' "${speeds[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] / 1e6 }')
done

# Ratio A B: A / B to two places (figures may carry a "!").
Ratio() {
  awk -v a="${1%!}" -v b="${2%!}" 'BEGIN {
    if (b > 0) printf "%.2f", a / b; else printf "-" }'
}

# Above A B: true when A is greater than B (figures may carry a "!").
Above() {
  awk -v a="${1%!}" -v b="${2%!}" 'BEGIN { exit !(a + 0 > b + 0) }'
}

# Best ROW CONNECTIONS: the FastCGI server with the highest rate on the row.
Best() {
  local best='' server
  for server in "${fastcgi_servers[@]}"; do
    if [[ -z $best ]] || Above "${rate[$1,$2,$server]}" "${rate[$1,$2,$best]}"
    then
      best=$server
    fi
  done
  echo "$best"
}

# Meets RATIO MINIMUM: the goal test of a row's best FastCGI figure, which
# meets none while it is marked "!".
Meets() {
  [[ $figure != *! ]] && Above "$1" "$2"
}

echo "folvane $binary; $fastcgi_workers FastCGI workers; wrk ${duration}s" \
  "per cell; servers on CPUs $server_cpus, clients on $client_cpus"
echo "requests per second (wrk, keep-alive):"
printf '%-18s %4s' row conn
for server in "${servers[@]}"; do
  printf ' %15s' "$server"
done
printf ' %13s %9s %9s\n' "best fcgi" "/webdav" "/dav-apa"
missed_apache=() missed_light=() missed_propfind=()
for row in "${rows[@]}"; do
  for connections in 1 8; do
    printf '%-18s %4s' "${label[$row]}" "$connections"
    for server in "${servers[@]}"; do
      printf ' %15s' "${rate[$row,$connections,$server]}"
    done
    best=$(Best "$row" "$connections")
    figure=${rate[$row,$connections,$best]}
    to_light=$(Ratio "$figure" "${rate[$row,$connections,webdav-lighttpd]}")
    to_apache=$(Ratio "$figure" "${rate[$row,$connections,dav-apache]}")
    printf ' %13s %9s %9s\n' "${best#fcgi-}" "$to_light" "$to_apache"
    # The goals, judged on the ratios as printed.
    Meets "$to_apache" 1 || missed_apache+=("${label[$row]} x$connections")
    if [[ $row == options || $row == get ]]; then
      Meets "$to_light" 0.799 || missed_light+=("${label[$row]} x$connections")
    fi
    if [[ $row == propfind* ]]; then
      Meets "$to_light" 1 && Meets "$to_apache" 1 ||
        missed_propfind+=("${label[$row]} x$connections")
    fi
  done
done

echo
echo "GET 4 KiB: folvane's share of a FastCGI responder that does nothing" \
  "(bench/fcgi_floor.c) behind the same server:"
for connections in 1 8; do
  for web in lighttpd nginx; do
    printf '  %-8s x%s  floor %7s req/s  folvane %7s req/s  %5s x floor\n' \
      "$web" "$connections" "${rate[get,$connections,floor-$web]}" \
      "${rate[get,$connections,fcgi-$web]}" \
      "$(Ratio "${rate[get,$connections,fcgi-$web]}" \
        "${rate[get,$connections,floor-$web]}")"
  done
done

echo
echo "GET of 256 MiB, one connection, median of $large_runs (MB/s):"
for server in "${servers[@]}"; do
  printf '  %-16s %6s MB/s  %5s x cgi-lighttpd\n' "$server" \
    "${mbps[$server]}" "$(Ratio "${mbps[$server]}" "${mbps[cgi-lighttpd]}")"
done
best_large=${fastcgi_servers[0]}
for server in "${fastcgi_servers[@]}"; do
  ! Above "${mbps[$server]}" "${mbps[$best_large]}" || best_large=$server
done
large_ratio=$(Ratio "${mbps[$best_large]}" "${mbps[cgi-lighttpd]}")

# Goal NAME MISSED...: one line saying whether the goal was met.
Goal() {
  local name=$1
  shift
  if (($# == 0)); then
    echo "  met:    $name"
  else
    echo "  missed: $name (on $(IFS=,; echo "$*"))"
  fi
}
echo
echo "goals (the best FastCGI server of each row):"
Goal "ahead of Apache mod_dav on every row" ${missed_apache[@]+"${missed_apache[@]}"}
Goal ">= 0.8x lighttpd mod_webdav on OPTIONS and GET 4 KiB" \
  ${missed_light[@]+"${missed_light[@]}"}
Goal "ahead of both on every PROPFIND row" \
  ${missed_propfind[@]+"${missed_propfind[@]}"}
if Above "$large_ratio" 0.899; then
  Goal "GET 256 MiB >= 0.9x folvane as CGI ($best_large: ${large_ratio}x)"
else
  Goal "GET 256 MiB >= 0.9x folvane as CGI" "$best_large: ${large_ratio}x"
fi
