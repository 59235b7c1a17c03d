#!/usr/bin/env bash
# Prints a lighttpd configuration that serves one directory tree through the
# folvane CGI program under the URL prefix /dav on a loopback port.
#
#   lighttpd_conf.sh BINARY TREE PORT RUNTIME_DIR [USER]
#
# BINARY, TREE and RUNTIME_DIR must be absolute paths. RUNTIME_DIR holds the
# document root lighttpd insists on, its error log and the breakage log (the
# CGI's standard error). The serve command and the end-to-end tests share
# this file, and its folvane lines are the package's snippet, so what the
# tests check is what a newcomer runs and what the package ships. With USER,
# lighttpd (started as root) switches to that user and its primary group
# before it serves anything, so the CGI runs as USER. With FOLVANE_STATE_DB set
# in this script's environment the CGI gets it too, and locks outlive
# requests.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

if [[ $# -ne 4 && $# -ne 5 ]]; then
  echo "usage: $0 BINARY TREE PORT RUNTIME_DIR [USER]" >&2
  exit 2
fi
binary=$1 tree=$2 port=$3 runtime=$4 user=${5-}
state_db=${FOLVANE_STATE_DB-}
group=
if [[ -n $user ]]; then
  CheckUser "$user"
fi

CheckPaths "$binary" "$tree" "$runtime" ${state_db:+"$state_db"}
CheckPort "$port"

# What Debian's stock lighttpd.conf brings that the snippet relies on.
cat <<CONF
server.modules = ("mod_alias")
CONF
if [[ -n $user ]]; then
  cat <<CONF

# Started as root, lighttpd drops to this user before it serves anything:
# the CGI never runs as root.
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

# The package's snippet, packaging/lighttpd/50-folvane.conf:
CONF
snippet=$(Snippet lighttpd "$binary" "$tree" "$runtime/breakage.log")
if [[ -n $state_db ]]; then
  prefix_line='    "FOLVANE_URL_PREFIX" => "/dav",'
  # lighttpd gives a CGI no variable of its own environment: the database
  # reaches folvane only through this line of the setenv list.
  if [[ $snippet != *"$prefix_line"* ]]; then
    echo "$0: the snippet has no line '$prefix_line' to add" \
      "FOLVANE_STATE_DB after" >&2
    exit 2
  fi
  snippet=${snippet/"$prefix_line"/"$prefix_line"$'\n'"    \"FOLVANE_STATE_DB\" => \"$state_db\","}
fi
printf '%s\n' "$snippet"
