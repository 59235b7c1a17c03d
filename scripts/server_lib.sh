# shellcheck shell=bash
# Sourced by the serve command, the end-to-end tests and the benchmarks:
# building the deployable binary, and starting, probing and stopping a web
# server on loopback. Servers are only ever stopped by their own PID, and
# every wait is bounded.

_server_lib_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# BuildFolvane DIR: the Release binary (static, no tests) in DIR/folvane.
# CMake's own dependency tracking keeps the directory honest between runs.
BuildFolvane() {
  cmake -S "$_server_lib_repo" -B "$1" -DCMAKE_BUILD_TYPE=Release \
    -DFOLVANE_TESTS=OFF >/dev/null &&
    cmake --build "$1" -j "$(nproc)" --target folvane >/dev/null
}

# AbsolutePath FILE: FILE with its directory resolved.
AbsolutePath() {
  echo "$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")"
}

# FolvaneBinary BUILD_DIR [FILE]: sets binary to FILE made absolute, or,
# without FILE, to the Release binary built in BUILD_DIR.
FolvaneBinary() {
  if (($# >= 2)); then
    binary=$(AbsolutePath "$2")
  else
    BuildFolvane "$1" && binary=$1/folvane
  fi
}

# Answers PORT: true when something answers HTTP on 127.0.0.1:PORT.
Answers() {
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/"
}

# FreePort: prints a loopback port that nothing answers on.
FreePort() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! Answers "$port"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# WaitForServer PID PORT: until the server answers on PORT, at most about
# five seconds; fails at once when the process PID has ended.
WaitForServer() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 1
    Answers "$2" && return 0
    sleep 0.05
  done
  return 1
}

# StopPid PID: ends a process this shell started, and reaps it.
StopPid() {
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# ServeUser TREE: prints the user the web server's CGI is to run as when it
# is started by root: the owner of TREE when that is a named user other than
# root, otherwise a dedicated one (www-data where it exists, else nobody).
# Started by anyone else, the server cannot change user and this prints
# nothing.
ServeUser() {
  ((EUID == 0)) || return 0
  local owner
  owner=$(stat -c %U "$1" 2>/dev/null) || owner=
  if [[ -n $owner && $owner != root && $owner != UNKNOWN ]] &&
      id -u "$owner" >/dev/null 2>&1; then
    echo "$owner"
  elif id -u www-data >/dev/null 2>&1; then
    echo www-data
  else
    echo nobody
  fi
}

# AsUser USER COMMAND...: runs COMMAND as USER with that user's groups, the
# way the web server runs its CGI after dropping root.
AsUser() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
}

# Reaches USER PATH: true when USER may search (and so reach) PATH and every
# directory above it.
Reaches() {
  AsUser "$1" test -x "$2"
}

# PrepareServe BINARY TREE RUNTIME: readies RUNTIME for a web server that
# serves TREE through BINARY. Sets serve_as to the user the CGI is to run as
# (ServeUser TREE; empty when not started by root) and serve_binary to
# BINARY, or to a copy in RUNTIME when serve_as cannot reach BINARY. The
# runtime directory stays the starter's; its logs and upload directory are
# handed to serve_as, since servers open some of them after dropping root.
PrepareServe() {
  local tree=$2 runtime=$3 path
  serve_binary=$1
  mkdir -p "$runtime/www" "$runtime/upload" && touch "$runtime/www/index.html" ||
    return 1
  serve_as=$(ServeUser "$tree")
  [[ -n $serve_as ]] || return 0
  local group
  group=$(id -gn "$serve_as") || return 1
  touch "$runtime/error.log" "$runtime/breakage.log" &&
    chmod 0755 "$runtime" "$runtime/www" && chmod 0700 "$runtime/upload" &&
    chown "$serve_as:$group" "$runtime/upload" "$runtime/error.log" \
      "$runtime/breakage.log" || return 1
  for path in "$tree" "$runtime"; do
    if ! Reaches "$serve_as" "$path"; then
      echo "user $serve_as cannot reach $path (a directory above it is" \
        "closed to it)" >&2
      return 1
    fi
  done
  if ! AsUser "$serve_as" test -x "$serve_binary"; then
    cp "$serve_binary" "$runtime/folvane" && chmod 0755 "$runtime/folvane" ||
      return 1
    serve_binary=$runtime/folvane
  fi
}

# StartedOrStopped PORT: waits for the server_pid just started to answer on
# PORT; on failure stops it (and helper_pid) and fails.
StartedOrStopped() {
  if ! WaitForServer "$server_pid" "$1"; then
    StopServer
    return 1
  fi
}

# StopServer: stops the server of StartServerOf and its helper, if any.
# fcgiwrap's preforked children outlive their parent's TERM, so they are
# ended too, by the PIDs read before the parent goes.
StopServer() {
  local children=() child
  if [[ -n ${helper_pid-} ]]; then
    mapfile -t children < <(ps -o pid= --ppid "$helper_pid" | tr -d " ")
  fi
  StopPid "${server_pid-}"
  StopPid "${helper_pid-}"
  for child in ${children[@]+"${children[@]}"}; do
    kill -TERM "$child" 2>/dev/null || true
  done
  server_pid='' helper_pid=''
}

# StartLighttpd BINARY TREE PORT RUNTIME: lighttpd in the foreground of a
# background job, configured as the serve command does it (folvane at /dav
# serving TREE), its files in RUNTIME. Started by root, lighttpd drops to
# ServeUser TREE before it serves anything, so folvane never runs as root;
# TREE and RUNTIME must then be reachable by that user, and a binary it
# cannot reach is copied into RUNTIME. Sets server_pid. Fails with status 2,
# the reason printed, when RUNTIME or the configuration cannot be readied
# (nothing was started); with status 1 when the server does not answer
# (its logs in RUNTIME say why), and then leaves nothing running. Only the
# second can mean a port that someone else holds.
StartLighttpd() {
  local lighttpd
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  PrepareServe "$1" "$2" "$4" || return 2
  bash "$_server_lib_repo/scripts/lighttpd_conf.sh" "$serve_binary" "$2" \
    "$3" "$4" ${serve_as:+"$serve_as"} >"$4/lighttpd.conf" || return 2
  "$lighttpd" -D -f "$4/lighttpd.conf" </dev/null >>"$4/stdout.log" 2>&1 &
  server_pid=$! helper_pid=
  StartedOrStopped "$3"
}

# StartApache BINARY TREE PORT RUNTIME: Apache httpd (event MPM, mod_cgid)
# in the foreground of a background job, with RUNTIME as its ServerRoot;
# otherwise as StartLighttpd. The parent stays root to hold the port; its
# children and the CGI daemon, and so folvane, run as ServeUser TREE.
StartApache() {
  PrepareServe "$1" "$2" "$4" || return 2
  bash "$_server_lib_repo/scripts/apache_conf.sh" "$serve_binary" "$2" \
    "$3" "$4" "${serve_as:-$(id -un)}" >"$4/apache2.conf" || return 2
  /usr/sbin/apache2 -f "$4/apache2.conf" -DFOREGROUND </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$! helper_pid=
  StartedOrStopped "$3"
}

# StartNginx BINARY TREE PORT RUNTIME: fcgiwrap as ServeUser TREE on a
# socket in RUNTIME (helper_pid), then nginx in the foreground of a
# background job with RUNTIME as its prefix (server_pid); otherwise as
# StartLighttpd. fcgiwrap sends the CGI's standard error to nginx (-f), as
# Debian's fcgiwrap service does.
StartNginx() {
  PrepareServe "$1" "$2" "$4" || return 2
  local user=${serve_as:-$(id -un)}
  mkdir -p "$4/fcgi" && chown "$user:$(id -gn "$user")" "$4/fcgi" &&
    chmod 0755 "$4/fcgi" || return 2
  bash "$_server_lib_repo/scripts/nginx_conf.sh" "$serve_binary" "$2" \
    "$3" "$4" "$user" >"$4/nginx.conf" || return 2
  local socket=$4/fcgi/fcgiwrap.socket
  rm -f "$socket"
  # setpriv execs fcgiwrap, so that the PID is fcgiwrap's own (a shell
  # function in the background would be a subshell between them).
  local as=()
  [[ -z $serve_as ]] || as=(setpriv --reuid="$serve_as"
    --regid="$(id -g "$serve_as")" --init-groups --)
  ${as[@]+"${as[@]}"} /usr/sbin/fcgiwrap -f -c 4 -s "unix:$socket" \
    </dev/null >>"$4/stdout.log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 100); do
    [[ -S $socket ]] && break
    kill -0 "$helper_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ ! -S $socket ]]; then
    StopPid "$helper_pid"
    helper_pid=
    return 1
  fi
  /usr/sbin/nginx -p "$4/" -c "$4/nginx.conf" -e "$4/error.log" </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  StartedOrStopped "$3"
}

# The FastCGI starters below run this many folvane workers (lighttpd's
# max-procs, or FOLVANE_WORKERS of the process that listens).
fastcgi_workers=${fastcgi_workers:-4}

# StartFastcgiWorkers BINARY TREE SOCKET: folvane as a FastCGI responder
# listening on the new Unix socket SOCKET, with fastcgi_workers workers
# (FOLVANE_WORKERS), serving TREE under /dav; run as serve_as (PrepareServe
# first) when that is set. FOLVANE_STATE_DB, when set in this shell's
# environment, reaches the workers too. Sets helper_pid to the listening
# process, which forwards a TERM to its workers and waits for them. Fails,
# leaving nothing running, when the socket does not appear.
StartFastcgiWorkers() {
  local binary=$1 tree=$2 socket=$3
  rm -f "$socket"
  local as=()
  [[ -z $serve_as ]] || as=(setpriv --reuid="$serve_as"
    --regid="$(id -g "$serve_as")" --init-groups --)
  # folvane takes a listening socket on descriptor 0 for the sign to serve
  # FastCGI; the small binder makes one there and execs folvane, so that
  # helper_pid is folvane's own PID.
  ${as[@]+"${as[@]}"} env -i PATH=/usr/bin:/bin FOLVANE_DIR="$tree"     FOLVANE_URL_PREFIX=/dav FOLVANE_WORKERS="$fastcgi_workers"     ${FOLVANE_STATE_DB:+FOLVANE_STATE_DB="$FOLVANE_STATE_DB"}     python3 -c 'import os, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(128)
os.dup2(listener.fileno(), 0)
os.execv(sys.argv[2], sys.argv[2:])' "$socket" "$binary" \
    </dev/null >>"$(dirname "$socket")/workers.log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 100); do
    [[ -S $socket ]] && return 0
    kill -0 "$helper_pid" 2>/dev/null || break
    sleep 0.05
  done
  StopPid "$helper_pid"
  helper_pid=
  return 1
}

# FastcgiRuntime RUNTIME: makes RUNTIME/fcgi, where the sockets go, for
# serve_as (PrepareServe first).
FastcgiRuntime() {
  local user=${serve_as:-$(id -un)}
  mkdir -p "$1/fcgi" && chown "$user:$(id -gn "$user")" "$1/fcgi" &&
    chmod 0755 "$1/fcgi"
}

# StartLighttpdFastcgi BINARY TREE PORT RUNTIME: lighttpd with mod_fastcgi
# starting fastcgi_workers folvane processes itself (bin-path, max-procs),
# in the foreground of a background job; otherwise as StartLighttpd.
StartLighttpdFastcgi() {
  local lighttpd
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  PrepareServe "$1" "$2" "$4" && FastcgiRuntime "$4" || return 2
  bash "$_server_lib_repo/scripts/lighttpd_fastcgi_conf.sh" "$serve_binary" \
    "$2" "$3" "$4" "$fastcgi_workers" ${serve_as:+"$serve_as"} \
    >"$4/lighttpd.conf" || return 2
  "$lighttpd" -D -f "$4/lighttpd.conf" </dev/null >>"$4/stdout.log" 2>&1 &
  server_pid=$! helper_pid=
  StartedOrStopped "$3"
}

# StartNginxFastcgi BINARY TREE PORT RUNTIME: folvane listening on a socket
# in RUNTIME (StartFastcgiWorkers; helper_pid), then nginx with the
# package's snippet passing to that socket (server_pid); otherwise as
# StartNginx.
StartNginxFastcgi() {
  PrepareServe "$1" "$2" "$4" && FastcgiRuntime "$4" || return 2
  local socket=$4/fcgi/folvane.socket
  bash "$_server_lib_repo/scripts/nginx_conf.sh" "$serve_binary" "$2" \
    "$3" "$4" "${serve_as:-$(id -un)}" "$socket" >"$4/nginx.conf" || return 2
  StartFastcgiWorkers "$serve_binary" "$2" "$socket" || return 1
  /usr/sbin/nginx -p "$4/" -c "$4/nginx.conf" -e "$4/error.log" </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  StartedOrStopped "$3"
}

# StartApacheFastcgi BINARY TREE PORT RUNTIME: folvane listening on a
# socket in RUNTIME (StartFastcgiWorkers; helper_pid), then Apache httpd
# with mod_proxy_fcgi passing to it (server_pid); otherwise as StartApache.
StartApacheFastcgi() {
  PrepareServe "$1" "$2" "$4" && FastcgiRuntime "$4" || return 2
  local socket=$4/fcgi/folvane.socket
  bash "$_server_lib_repo/scripts/apache_fastcgi_conf.sh" "$socket" "$2" \
    "$3" "$4" "${serve_as:-$(id -un)}" >"$4/apache2.conf" || return 2
  StartFastcgiWorkers "$serve_binary" "$2" "$socket" || return 1
  /usr/sbin/apache2 -f "$4/apache2.conf" -DFOREGROUND </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  StartedOrStopped "$3"
}

# StartServerOf SERVER BINARY TREE PORT RUNTIME: StartLighttpd,
# StartApache or StartNginx by name (lighttpd, apache, nginx), or their
# FastCGI forms (lighttpd-fastcgi, apache-fastcgi, nginx-fastcgi).
StartServerOf() {
  local server=$1
  shift
  case $server in
    lighttpd) StartLighttpd "$@" ;;
    apache) StartApache "$@" ;;
    nginx) StartNginx "$@" ;;
    lighttpd-fastcgi) StartLighttpdFastcgi "$@" ;;
    apache-fastcgi) StartApacheFastcgi "$@" ;;
    nginx-fastcgi) StartNginxFastcgi "$@" ;;
    *)
      echo "no such web server: $server" >&2
      return 2
      ;;
  esac
}
