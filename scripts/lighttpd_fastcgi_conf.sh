#!/usr/bin/env bash
# Prints a lighttpd configuration that serves one directory tree through
# folvane as a FastCGI responder under the URL prefix /dav on a loopback
# port: mod_fastcgi starts PROCS folvane processes itself (bin-path), each
# on its own socket RUNTIME_DIR/fcgi/folvane.socket-N, and restarts one that
# dies.
#
#   lighttpd_fastcgi_conf.sh BINARY TREE PORT RUNTIME_DIR PROCS [USER]
#
# BINARY, TREE and RUNTIME_DIR must be absolute paths; RUNTIME_DIR/fcgi must
# be writable by USER (the sockets are made after lighttpd dropped to it).
# With USER, lighttpd (started as root) switches to that user and its
# primary group before it serves anything, and the folvane processes it
# starts run as USER too. With FOLVANE_STATE_DB set in this script's
# environment the processes get it in theirs, and locks outlive requests.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

if [[ $# -ne 5 && $# -ne 6 ]]; then
  echo "usage: $0 BINARY TREE PORT RUNTIME_DIR PROCS [USER]" >&2
  exit 2
fi
binary=$1 tree=$2 port=$3 runtime=$4 procs=$5 user=${6-}
state_db=${FOLVANE_STATE_DB-}
group=
if [[ -n $user ]]; then
  CheckUser "$user"
fi
CheckPaths "$binary" "$tree" "$runtime" ${state_db:+"$state_db"}
CheckPort "$port"
if [[ ! $procs =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "$0: not a number of processes: $procs" >&2
  exit 2
fi

cat <<CONF
server.modules = ("mod_fastcgi")
CONF
if [[ -n $user ]]; then
  cat <<CONF

# Started as root, lighttpd drops to this user before it serves anything,
# and starts the FastCGI processes after that: folvane never runs as root.
server.username = "$user"
server.groupname = "$group"
CONF
fi
cat <<CONF

server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$runtime/www"
server.errorlog = "$runtime/error.log"
server.upload-dirs = ("$runtime/upload")

# The regex keeps /davx and the like out. The prefix "/dav" makes
# SCRIPT_NAME /dav and PATH_INFO the rest; folvane reads REQUEST_URI and
# FOLVANE_URL_PREFIX anyway.
\$HTTP["url"] =~ "^/dav(/|$)" {
  # lighttpd would cut complete 200 replies into 206 on its own; folvane
  # answers ranges itself.
  server.range-requests = "disable"
  # The whole body is read first, a chunked one too, as for the CGI.
  server.stream-request-body = 0
  fastcgi.server = ("/dav" => ((
    "socket" => "$runtime/fcgi/folvane.socket",
    "bin-path" => "$binary",
    "max-procs" => $procs,
    # A file of that name need not exist below the document root.
    "check-local" => "disable",
    "bin-environment" => (
      "FOLVANE_DIR" => "$tree",
      "FOLVANE_URL_PREFIX" => "/dav",
CONF
if [[ -n $state_db ]]; then
  printf '      "FOLVANE_STATE_DB" => "%s",\n' "$state_db"
fi
cat <<CONF
    ),
  )))
}
CONF
