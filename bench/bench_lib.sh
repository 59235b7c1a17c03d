# shellcheck shell=bash
# Sourced by the benchmarks: what each of them does before it measures (the
# packages, the binary under test, a scratch directory) and the reports
# they share. Brings in scripts/debian_packages.sh and scripts/server_lib.sh
# too.

_bench_lib_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_bench_lib_repo/scripts/debian_packages.sh"
source "$_bench_lib_repo/scripts/server_lib.sh"

# BenchPackages PACKAGE...: installs what building folvane needs, and
# PACKAGE..., where missing.
BenchPackages() {
  EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev libpq-dev "$@"
}

# BenchBinary [FOLVANE_BINARY]: sets binary to FOLVANE_BINARY made
# absolute, or, without it, to the Release binary built in build-bench.
BenchBinary() {
  FolvaneBinary "$_bench_lib_repo/build-bench" "$@"
}

# BenchWork NAME: sets work to a fresh directory NAME.XXXXXX below TMPDIR
# (default /tmp), removed when the bench exits.
BenchWork() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# StaticFloor NAME SOURCE [CC_ARG...]: compiles SOURCE statically into
# work/NAME. It is timed from a copy written in one go, as an install
# writes a program: a file the linker wrote piece by piece was measured to
# start 10 to 25% slower (more page faults at exec), and by a different
# share for each program, which would skew a ratio. The linker's output
# stays beside it as NAME.linked.
StaticFloor() {
  local name=$1 source=$2
  shift 2
  cc -O2 -static -o "$work/$name.linked" "$source" "$@"
  cp "$work/$name.linked" "$work/$name"
}

# ThroughputReport CSV OTHER MIB: from hyperfine's CSV of the commands named
# folvane and OTHER, each moving MIB MiB, prints both medians and folvane's
# share of OTHER's throughput.
ThroughputReport() {
  # CSV columns: command,mean,stddev,median,user,system,min,max
  awk -F, -v other="$2" -v mib="$3" '
    $1 == "folvane" { folvane = $4 }
    $1 == other { theirs = $4 }
    END {
      printf "median: folvane %.1f ms (%.0f MiB/s), %s %.1f ms (%.0f MiB/s)\n",
        folvane * 1000, mib / folvane, other, theirs * 1000, mib / theirs
      printf "throughput ratio folvane/%s: %.3f\n", other, theirs / folvane
    }' "$1"
}

# StartWebdavPeer lighttpd|apache TREE PORT RUNTIME: a peer to measure
# folvane against, serving TREE read-write under /dav on 127.0.0.1:PORT,
# its files in RUNTIME: lighttpd's mod_webdav or Apache httpd's mod_dav
# (event MPM), each in the foreground of a background job. Started by root,
# both drop to ServeUser TREE, as folvane's servers do. Needs the Debian
# packages lighttpd-mod-webdav and apache2. Sets server_pid; fails, leaving
# nothing running, when the server does not answer.
StartWebdavPeer() {
  local peer=$1 tree=$2 port=$3 runtime=$4 user group
  user=$(ServeUser "$tree")
  mkdir -p "$runtime/www" "$runtime/logs" "$runtime/upload" || return 2
  if [[ -n $user ]]; then
    group=$(id -gn "$user")
    chmod 0755 "$runtime" &&
      chown "$user:$group" "$runtime/logs" "$runtime/upload" || return 2
  fi
  case $peer in
    lighttpd)
      {
        echo 'server.modules = ("mod_alias", "mod_webdav")'
        [[ -z $user ]] ||
          printf 'server.username = "%s"\nserver.groupname = "%s"\n' \
            "$user" "$group"
        cat <<CONF
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$runtime/www"
server.errorlog = "$runtime/logs/error.log"
server.upload-dirs = ("$runtime/upload")
\$HTTP["url"] =~ "^/dav(/|$)" {
  alias.url = ("/dav" => "$tree")
  webdav.activate = "enable"
}
CONF
      } >"$runtime/lighttpd.conf"
      "$(command -v lighttpd || echo /usr/sbin/lighttpd)" -D \
        -f "$runtime/lighttpd.conf" </dev/null >>"$runtime/stdout.log" 2>&1 &
      ;;
    apache)
      local modules=/usr/lib/apache2/modules
      {
        cat <<CONF
ServerRoot $runtime
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $runtime/logs/httpd.pid
Mutex file:$runtime/logs default
ErrorLog $runtime/logs/error.log
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
DocumentRoot $runtime/www
DavLockDB $runtime/logs/davlock
Alias /dav $tree
<Directory $tree>
  Dav On
  Require all granted
</Directory>
CONF
        [[ -z $user ]] || printf 'User %s\nGroup %s\n' "$user" "$group"
      } >"$runtime/apache2.conf"
      /usr/sbin/apache2 -f "$runtime/apache2.conf" -DFOREGROUND </dev/null \
        >>"$runtime/stdout.log" 2>&1 &
      ;;
    *)
      echo "no such peer: $peer" >&2
      return 2
      ;;
  esac
  server_pid=$!
  if ! WaitForServer "$server_pid" "$port"; then
    StopPid "$server_pid"
    server_pid=
    return 1
  fi
}
