# shellcheck shell=bash
# Sourced by the end-to-end tests, the soak and the benchmarks: a private
# PostgreSQL server (Debian's postgresql package) for folvane's state, in a
# directory of the caller's, listening on a Unix socket there and on no TCP
# port, stopped by its PID. initdb refuses root, so a root caller runs the
# server as the postgres user that the package makes.
#
# Local connections use peer authentication, as the README advises a
# deployment to: the server asks the kernel which user is at the other end
# of the socket, and folvane, run as the web server's user, connects as the
# role of that name. No password is set or needed anywhere.
#
# The caller keeps the server in its own shell (never start it inside a
# command substitution): pg_pid must stay a child of the shell that stops it.

source "$(dirname "${BASH_SOURCE[0]}")/server_lib.sh"

# PgBinDir: prints the bin directory of the newest PostgreSQL server
# installed, or fails.
PgBinDir() {
  local dir found=
  for dir in /usr/lib/postgresql/*/bin; do
    [[ -x $dir/postgres && -x $dir/initdb ]] && found+=$dir$'\n'
  done
  [[ -n $found ]] || return 1
  sort -V <<<"${found%$'\n'}" | tail -n 1
}

# PgSuper COMMAND...: runs COMMAND as the server's own user (postgres when
# started by root, otherwise the caller), which is its superuser.
PgSuper() {
  if ((EUID == 0)); then
    AsUser postgres "$@"
  else
    "$@"
  fi
}

# StartPostgres DIR USER [SETTING...]: a new server in DIR (made if need
# be; its data in DIR/data, its socket in DIR/sock, its log DIR/server.log)
# with a role USER that owns a database folvane. Each SETTING (name=value)
# goes to the server as -c SETTING. Sets pg_bin, pg_dir, pg_socket, pg_pid
# and pg_uri, the URI that USER gives FOLVANE_STATE_DB. When the server
# cannot be had here, sets pg_reason, leaves nothing running and fails.
StartPostgres() {
  pg_dir=$1 pg_pid='' pg_reason=''
  local user=$2 super
  shift 2
  pg_settings=("$@")
  if ! pg_bin=$(PgBinDir); then
    pg_reason="no PostgreSQL server installed (apt-get install postgresql)"
    return 1
  fi
  if ((EUID == 0)) && ! id -u postgres >/dev/null 2>&1; then
    pg_reason="run by root, and there is no postgres user to run the server as"
    return 1
  fi
  super=$(id -un)
  ((EUID == 0)) && super=postgres
  pg_socket=$pg_dir/sock
  # The server's user must reach DIR, and USER its socket.
  mkdir -p "$pg_socket" && chmod 0755 "$pg_dir" "$pg_socket" &&
    chown "$super:$(id -gn "$super")" "$pg_dir" "$pg_socket" || {
    pg_reason="cannot ready $pg_dir for user $super"
    return 1
  }
  if ! PgSuper "$pg_bin/initdb" -D "$pg_dir/data" -U "$super" \
      --auth-local=peer --auth-host=reject --no-locale -E UTF8 --no-sync \
      >"$pg_dir/initdb.log" 2>&1; then
    pg_reason="initdb failed: $(tail -n 3 "$pg_dir/initdb.log" | tr '\n' ' ')"
    return 1
  fi
  RunPostgres || return 1
  if [[ $user != "$super" ]] &&
      ! PgSuper "$pg_bin/createuser" -h "$pg_socket" "$user" \
        >>"$pg_dir/server.log" 2>&1; then
    pg_reason="createuser $user failed"
    StopPostgres
    return 1
  fi
  if ! PgSuper "$pg_bin/createdb" -h "$pg_socket" -O "$user" folvane \
      >>"$pg_dir/server.log" 2>&1; then
    pg_reason="createdb folvane failed"
    StopPostgres
    return 1
  fi
  pg_uri="postgresql:///folvane?host=$pg_socket"
}

# RunPostgres: starts the server of StartPostgres (again, after
# StopPostgres) on the same data, and waits until it accepts connections,
# at most ten seconds. Sets pg_pid; on failure pg_reason.
RunPostgres() {
  local as=() settings=() s
  for s in ${pg_settings[@]+"${pg_settings[@]}"}; do
    settings+=(-c "$s")
  done
  # setpriv execs the server, so that $! is the server itself (a function
  # in the background would be a subshell between them).
  ((EUID == 0)) && as=(setpriv --reuid=postgres --regid="$(id -g postgres)"
    --init-groups --)
  ${as[@]+"${as[@]}"} "$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_socket" \
    -c listen_addresses= ${settings[@]+"${settings[@]}"} \
    </dev/null >>"$pg_dir/server.log" 2>&1 &
  pg_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$pg_pid" 2>/dev/null; then
      pg_reason="postgres exited: $(tail -n 3 "$pg_dir/server.log" | tr '\n' ' ')"
      pg_pid=''
      return 1
    fi
    "$pg_bin/pg_isready" -q -h "$pg_socket" && return 0
    sleep 0.1
  done
  pg_reason="postgres did not accept connections within 10 s"
  StopPostgres
  return 1
}

# StopPostgres: a fast shutdown of the server by its PID (every session
# ended, as when a database host goes down), at most ten seconds before it
# is killed; reaps it.
StopPostgres() {
  [[ -n ${pg_pid-} ]] || return 0
  kill -INT "$pg_pid" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$pg_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pg_pid" 2>/dev/null
  wait "$pg_pid" 2>/dev/null
  pg_pid=''
}

# PgQuery SQL: runs SQL in the database folvane as the superuser; prints
# the rows, fields split by "|", or fails with psql's message.
PgQuery() {
  PgSuper "$pg_bin/psql" -h "$pg_socket" -d folvane -XAtq -v ON_ERROR_STOP=1 \
    -c "$1"
}
