#!/usr/bin/env bash
# PROPFIND Depth: infinity over large trees: folvane (run directly as a CGI
# process, and through lighttpd with the serve configuration) against
# Apache httpd's mod_dav and lighttpd's mod_webdav serving the same tree on
# loopback, side by side in one run per tree. Prints the median time per
# entry of each and folvane's peak resident set size.
#
#   bench/propfind.sh [FOLVANE_BINARY]
#
# SIZES lists the tree sizes in files (default "10000 100000"); RUNS the
# timed runs of each command (default 5). folvane's rows are left out, with
# a note, while its PROPFIND does not answer 207.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"
source "$repo/scripts/server_lib.sh"
EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev libpq-dev hyperfine curl time lighttpd \
  lighttpd-mod-webdav apache2

FolvaneBinary "$repo/build-bench" "$@"
sizes=${SIZES:-10000 100000}
runs=${RUNS:-5}
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
apache=$(command -v apache2 || echo /usr/sbin/apache2)
apache_modules=/usr/lib/apache2/modules

# Apache drops to www-data (when started as root), so everything it reads
# must be readable by others.
work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-propfind.XXXXXX")
chmod 755 "$work"
pids=()
Cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do
    StopPid "$pid"
  done
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

# MakeTree DIR FILES: FILES small files, 100 to a collection, collections
# 10 to a parent, so that the walk goes a few levels deep.
MakeTree() {
  local dir=$1 files=$2 c
  mkdir -p "$dir"
  for ((c = 0; c < files / 100; c++)); do
    local sub="$dir/g$((c / 10))/c$c"
    mkdir -p "$sub"
    (cd "$sub" && printf 'x' | tee f{00..99}.txt >/dev/null)
  done
  chmod -R a+rX "$dir"
}

# Responses COMMAND...: the number of response elements in the reply body,
# printed beside the timings since a server that leaves entries out is
# faster for it (lighttpd 1.4.69's mod_webdav sent 9100 responses both for
# a tree of 10111 entries and for one of 101101 here).
Responses() {
  "$@" | grep -o '<[A-Za-z0-9]*:\?response[ >]' | wc -l
}

for files in $sizes; do
  tree=$work/tree-$files
  echo "=== tree of $files files"
  MakeTree "$tree" "$files"
  entries=$(find "$tree" | wc -l)
  echo "entries (files and collections, the root included): $entries"

  # folvane through lighttpd, configured as the serve command does it.
  fl_port=$(FreePort)
  StartLighttpd "$binary" "$tree" "$fl_port" "$work/run-fl-$files"
  pids+=("$server_pid")

  # lighttpd's own WebDAV module, read-only, Depth: infinity allowed.
  wd_run=$work/run-wd-$files
  mkdir -p "$wd_run/www"
  wd_port=$(FreePort)
  cat >"$wd_run/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_webdav")
server.bind = "127.0.0.1"
server.port = $wd_port
server.document-root = "$wd_run/www"
server.errorlog = "$wd_run/error.log"
\$HTTP["url"] =~ "^/dav(/|$)" {
  alias.url = ("/dav" => "$tree")
  webdav.activate = "enable"
  webdav.is-readonly = "enable"
  webdav.opts = ("propfind-depth-infinity" => "enable")
}
CONF
  "$lighttpd" -D -f "$wd_run/lighttpd.conf" </dev/null &
  pids+=($!)
  WaitForServer $! "$wd_port"

  # Apache httpd's mod_dav over the same tree.
  ap_run=$work/run-ap-$files
  mkdir -p "$ap_run/www" "$ap_run/logs"
  chmod 777 "$ap_run/logs"
  ap_port=$(FreePort)
  cat >"$ap_run/httpd.conf" <<CONF
ServerRoot "$ap_run"
ServerName 127.0.0.1
Listen 127.0.0.1:$ap_port
PidFile "$ap_run/logs/httpd.pid"
ErrorLog "$ap_run/logs/error.log"
LoadModule mpm_event_module $apache_modules/mod_mpm_event.so
LoadModule authz_core_module $apache_modules/mod_authz_core.so
LoadModule alias_module $apache_modules/mod_alias.so
LoadModule dav_module $apache_modules/mod_dav.so
LoadModule dav_fs_module $apache_modules/mod_dav_fs.so
$( ((EUID == 0)) && printf 'User www-data\nGroup www-data\n')
DocumentRoot "$ap_run/www"
DavLockDB "$ap_run/logs/davlock"
Alias /dav "$tree"
<Directory "$tree">
  Dav On
  DavDepthInfinity On
  Require all granted
</Directory>
CONF
  "$apache" -f "$ap_run/httpd.conf" -DFOREGROUND </dev/null &
  pids+=($!)
  WaitForServer $! "$ap_port"

  propfind=(curl -s --max-time 600 -X PROPFIND -H 'Depth: infinity')
  cgi_env=(env -i REQUEST_METHOD=PROPFIND REQUEST_URI=/dav/
    SERVER_PROTOCOL=HTTP/1.1 HTTP_HOST=127.0.0.1 HTTP_DEPTH=infinity
    CONTENT_LENGTH=0 FOLVANE_DIR="$tree" FOLVANE_URL_PREFIX=/dav "$binary")

  commands=()
  names=()
  counts=()
  # Into a file first: a reader that stops early would end folvane by
  # SIGPIPE.
  timeout 600 "${cgi_env[@]}" </dev/null >"$work/reply" || true
  status=$(head -n 1 "$work/reply" | tr -d '\r')
  if [[ $status == "Status: 207"* ]]; then
    count=$(Responses cat "$work/reply")
    echo "responses: folvane $count"
    counts+=("$count" "$count")
    { printf 'exec '; printf '%q ' "${cgi_env[@]}"; } >"$work/cgi.sh"
    names+=(folvane-cgi folvane-lighttpd)
    commands+=("bash $work/cgi.sh </dev/null"
      "${propfind[*]} -o /dev/null http://127.0.0.1:$fl_port/dav/")
    peak=$(timeout 600 /usr/bin/time -f '%M' "${cgi_env[@]}" </dev/null \
      2>&1 >/dev/null |
      tail -n 1)
    echo "folvane peak RSS: $peak KiB"
  else
    echo "note: folvane answers PROPFIND with '$status', not 207: left out"
  fi
  for server in "lighttpd-webdav:$wd_port" "apache-dav:$ap_port"; do
    name=${server%:*} url=http://127.0.0.1:${server#*:}/dav/
    count=$(Responses "${propfind[@]}" "$url")
    echo "responses: $name $count"
    names+=("$name")
    counts+=("$count")
    commands+=("${propfind[*]} -o /dev/null $url")
  done

  args=()
  for i in "${!names[@]}"; do
    args+=(-n "${names[$i]}" "${commands[$i]}")
  done
  hyperfine --style basic --warmup 1 --runs "$runs" \
    --export-csv "$work/times-$files.csv" "${args[@]}"
  # CSV columns: command,mean,stddev,median,user,system,min,max. The time
  # per entry is per response element actually sent.
  awk -F, -v counts="${counts[*]}" 'BEGIN { split(counts, n, " ") }
    NR > 1 {
      c = n[NR - 1] > 0 ? n[NR - 1] : 1
      printf "  %-18s median %9.1f ms  %7.2f us per entry (%d entries)\n",
        $1, $4 * 1000, $4 * 1e6 / c, n[NR - 1]
    }' "$work/times-$files.csv"

  for pid in "${pids[@]}"; do
    StopPid "$pid"
  done
  pids=()
  rm -rf "$tree"
done
