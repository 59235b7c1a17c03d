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

# FcgiDir RUNTIME: makes RUNTIME/fcgi, where the sockets of a FastCGI
# deployment go, writable by serve_as (or the starter).
FcgiDir() {
  local user=${serve_as:-$(id -un)}
  mkdir -p "$1/fcgi" && chown "$user:$(id -gn "$user")" "$1/fcgi" &&
    chmod 0755 "$1/fcgi"
}

# WaitForSocket PID SOCKET: until SOCKET exists, at most about five
# seconds; fails at once when the process PID has ended.
WaitForSocket() {
  for _ in $(seq 100); do
    [[ -S $2 ]] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  [[ -S $2 ]]
}

# StartFolvaneFastcgi BINARY TREE SOCKET RUNTIME: folvane as a FastCGI
# responder on SOCKET, with fastcgi_workers (4 unless set) workers
# (FOLVANE_WORKERS) under folvane's
# own supervisor, as folvane.service runs it: spawn-fcgi makes the socket
# (mode 0660, owned by serve_as, whose web server connects to it), drops to
# serve_as and runs folvane in its own place (-n), so that helper_pid is
# folvane's supervisor. Its environment is only what the unit gives it:
# the tree, the prefix, the workers and FOLVANE_STATE_DB when that is set.
# Its standard error goes to RUNTIME/stdout.log.
StartFolvaneFastcgi() {
  local socket=$3 as=() group
  rm -f "$socket"
  if [[ -n $serve_as ]]; then
    group=$(id -gn "$serve_as") || return 1
    as=(-u "$serve_as" -g "$group" -U "$serve_as" -G "$group")
  fi
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin FOLVANE_DIR="$2" \
    FOLVANE_URL_PREFIX=/dav FOLVANE_WORKERS="${fastcgi_workers:-4}" \
    ${FOLVANE_STATE_DB:+FOLVANE_STATE_DB="$FOLVANE_STATE_DB"} \
    spawn-fcgi -n -s "$socket" -M 0660 ${as[@]+"${as[@]}"} -- "$1" \
    </dev/null >>"$4/stdout.log" 2>&1 &
  helper_pid=$!
  if ! WaitForSocket "$helper_pid" "$socket"; then
    StopPid "$helper_pid"
    helper_pid=
    return 1
  fi
}

# StartLighttpd BINARY TREE PORT RUNTIME [MODE]: lighttpd in the foreground
# of a background job, configured as the serve command does it (folvane at
# /dav serving TREE), its files in RUNTIME. Started by root, lighttpd drops to
# ServeUser TREE before it serves anything, so folvane never runs as root;
# TREE and RUNTIME must then be reachable by that user, and a binary it
# cannot reach is copied into RUNTIME. Sets server_pid. Fails with status 2,
# the reason printed, when RUNTIME or the configuration cannot be readied
# (nothing was started); with status 1 when the server does not answer
# (its logs in RUNTIME say why), and then leaves nothing running. Only the
# second can mean a port that someone else holds. MODE fastcgi has lighttpd
# start folvane's workers itself (mod_fastcgi, bin-path), their sockets in
# RUNTIME/fcgi.
StartLighttpd() {
  local lighttpd mode=${5:-cgi}
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  PrepareServe "$1" "$2" "$4" || return 2
  if [[ $mode == fastcgi ]]; then
    FcgiDir "$4" || return 2
  fi
  bash "$_server_lib_repo/scripts/lighttpd_conf.sh" "$mode" "$serve_binary" \
    "$2" "$3" "$4" ${serve_as:+"$serve_as"} >"$4/lighttpd.conf" || return 2
  "$lighttpd" -D -f "$4/lighttpd.conf" </dev/null >>"$4/stdout.log" 2>&1 &
  server_pid=$! helper_pid=
  StartedOrStopped "$3"
}

# StartApache BINARY TREE PORT RUNTIME [MODE]: Apache httpd (event MPM,
# mod_cgid) in the foreground of a background job, with RUNTIME as its
# ServerRoot; otherwise as StartLighttpd. The parent stays root to hold the
# port; its children and the CGI daemon, and so folvane, run as ServeUser
# TREE. MODE fastcgi passes requests with mod_proxy_fcgi to folvane, a
# FastCGI responder on RUNTIME/fcgi/folvane.sock (StartFolvaneFastcgi,
# helper_pid); MODE fcgid has mod_fcgid start folvane's workers.
StartApache() {
  local mode=${5:-cgi}
  PrepareServe "$1" "$2" "$4" || return 2
  if [[ $mode != cgi ]]; then
    FcgiDir "$4" || return 2
  fi
  bash "$_server_lib_repo/scripts/apache_conf.sh" "$mode" "$serve_binary" \
    "$2" "$3" "$4" "${serve_as:-$(id -un)}" >"$4/apache2.conf" || return 2
  helper_pid=
  if [[ $mode == fastcgi ]]; then
    StartFolvaneFastcgi "$serve_binary" "$2" "$4/fcgi/folvane.sock" "$4" ||
      return 1
  fi
  /usr/sbin/apache2 -f "$4/apache2.conf" -DFOREGROUND </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  StartedOrStopped "$3"
}

# StartNginx BINARY TREE PORT RUNTIME [MODE]: fcgiwrap as ServeUser TREE
# on a socket in RUNTIME (helper_pid), then nginx in the foreground of a
# background job with RUNTIME as its prefix (server_pid); otherwise as
# StartLighttpd. fcgiwrap sends the CGI's standard error to nginx (-f), as
# Debian's fcgiwrap service does. MODE fastcgi starts folvane itself as
# the FastCGI responder (StartFolvaneFastcgi) in place of fcgiwrap.
StartNginx() {
  local mode=${5:-cgi}
  PrepareServe "$1" "$2" "$4" || return 2
  local user=${serve_as:-$(id -un)}
  FcgiDir "$4" || return 2
  bash "$_server_lib_repo/scripts/nginx_conf.sh" "$mode" "$serve_binary" \
    "$2" "$3" "$4" "$user" >"$4/nginx.conf" || return 2
  if [[ $mode == fastcgi ]]; then
    StartFolvaneFastcgi "$serve_binary" "$2" "$4/fcgi/folvane.sock" "$4" ||
      return 1
  else
    StartFcgiwrap "$4/fcgi/fcgiwrap.socket" "$4" || return 1
  fi
  /usr/sbin/nginx -p "$4/" -c "$4/nginx.conf" -e "$4/error.log" </dev/null \
    >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  StartedOrStopped "$3"
}

# StartFcgiwrap SOCKET RUNTIME: fcgiwrap as serve_as on SOCKET
# (helper_pid), for StartNginx.
StartFcgiwrap() {
  local socket=$1
  rm -f "$socket"
  # setpriv execs fcgiwrap, so that the PID is fcgiwrap's own (a shell
  # function in the background would be a subshell between them).
  local as=()
  [[ -z $serve_as ]] || as=(setpriv --reuid="$serve_as"
    --regid="$(id -g "$serve_as")" --init-groups --)
  ${as[@]+"${as[@]}"} /usr/sbin/fcgiwrap -f -c 4 -s "unix:$socket" \
    </dev/null >>"$2/stdout.log" 2>&1 &
  helper_pid=$!
  if ! WaitForSocket "$helper_pid" "$socket"; then
    StopPid "$helper_pid"
    helper_pid=
    return 1
  fi
}

# The names StartServerOf knows: each web server running folvane as a CGI
# program, and as FastCGI workers (through lighttpd's mod_fastcgi, nginx's
# and Apache's mod_proxy_fcgi with folvane on a socket of its own, and
# Apache's mod_fcgid).
server_names=(lighttpd apache nginx lighttpd-fastcgi nginx-fastcgi
  apache-fastcgi apache-fcgid)

# StartServerOf SERVER BINARY TREE PORT RUNTIME: StartLighttpd,
# StartApache or StartNginx by name, one of server_names.
StartServerOf() {
  local server=$1
  shift
  case $server in
    lighttpd) StartLighttpd "$@" ;;
    apache) StartApache "$@" ;;
    nginx) StartNginx "$@" ;;
    lighttpd-fastcgi) StartLighttpd "$@" fastcgi ;;
    nginx-fastcgi) StartNginx "$@" fastcgi ;;
    apache-fastcgi) StartApache "$@" fastcgi ;;
    apache-fcgid) StartApache "$@" fcgid ;;
    *)
      echo "no such web server: $server" >&2
      return 2
      ;;
  esac
}
