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

# StartLighttpd BINARY TREE PORT RUNTIME: lighttpd in the foreground of a
# background job, configured as the serve command does it (folvane at /dav
# serving TREE), its files in RUNTIME. Started by root, lighttpd drops to
# ServeUser TREE before it serves anything, so folvane never runs as root;
# TREE and RUNTIME must then be reachable by that user, and a binary it
# cannot reach is copied into RUNTIME. Sets server_pid; fails when it does
# not answer, and then leaves nothing running.
StartLighttpd() {
  local lighttpd binary=$1 user
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  mkdir -p "$4/www" "$4/upload"
  user=$(ServeUser "$2")
  if [[ -n $user ]]; then
    local group path
    group=$(id -gn "$user") || return 1
    # The runtime directory stays root's; the server, once it has dropped
    # root, opens its logs and writes request bodies into the upload
    # directory.
    touch "$4/error.log" "$4/breakage.log" &&
      chmod 0755 "$4" "$4/www" && chmod 0700 "$4/upload" &&
      chown "$user:$group" "$4/upload" "$4/error.log" "$4/breakage.log" ||
      return 1
    for path in "$2" "$4"; do
      if ! Reaches "$user" "$path"; then
        echo "user $user cannot reach $path (a directory above it is" \
          "closed to it)" >&2
        return 1
      fi
    done
    if ! AsUser "$user" test -x "$binary"; then
      cp "$binary" "$4/folvane" && chmod 0755 "$4/folvane" || return 1
      binary=$4/folvane
    fi
  fi
  bash "$_server_lib_repo/scripts/lighttpd_conf.sh" "$binary" "$2" "$3" "$4" \
    ${user:+"$user"} >"$4/lighttpd.conf" || return 1
  "$lighttpd" -D -f "$4/lighttpd.conf" </dev/null >>"$4/stdout.log" 2>&1 &
  server_pid=$!
  if ! WaitForServer "$server_pid" "$3"; then
    StopPid "$server_pid"
    server_pid=
    return 1
  fi
}
