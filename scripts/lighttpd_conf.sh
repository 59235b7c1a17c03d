#!/usr/bin/env bash
# Prints a lighttpd configuration that serves one directory tree through the
# folvane CGI program under the URL prefix /dav on a loopback port.
#
#   lighttpd_conf.sh BINARY TREE PORT RUNTIME_DIR [USER]
#
# BINARY and TREE must be absolute paths. RUNTIME_DIR holds the document
# root lighttpd insists on, its error log and the breakage log (the CGI's
# standard error). The serve command and the end-to-end tests share this
# file, so what the tests check is what a newcomer runs. With USER, lighttpd
# (started as root) switches to that user and its primary group before it
# serves anything, so the CGI runs as USER.
set -euo pipefail

if [[ $# -ne 4 && $# -ne 5 ]]; then
  echo "usage: $0 BINARY TREE PORT RUNTIME_DIR [USER]" >&2
  exit 2
fi
binary=$1 tree=$2 port=$3 runtime=$4 user=${5-}
group=
if [[ -n $user ]]; then
  if ! group=$(id -gn -- "$user" 2>/dev/null); then
    echo "$0: no such user: $user" >&2
    exit 2
  fi
fi

for path in "$binary" "$tree" "$runtime"; do
  if [[ $path != /* ]]; then
    echo "$0: not an absolute path: $path" >&2
    exit 2
  fi
done
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "$0: not a port number: $port" >&2
  exit 2
fi

# A lighttpd string literal: backslash and double quote are escaped.
quote() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

cat <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
CONF
if [[ -n $user ]]; then
  cat <<CONF

# Started as root, lighttpd drops to this user before it serves anything:
# the CGI never runs as root.
server.username = $(quote "$user")
server.groupname = $(quote "$group")
CONF
fi
cat <<CONF

server.bind = "127.0.0.1"
server.port = $port
server.document-root = $(quote "$runtime/www")
server.errorlog = $(quote "$runtime/error.log")
# The CGI's standard error (folvane's dated failure line) reaches a file only
# when this is set.
server.breakagelog = $(quote "$runtime/breakage.log")
server.upload-dirs = ($(quote "$runtime/upload"))

# lighttpd would otherwise cut complete 200 replies of the CGI into 206 on its
# own (and merge multiple ranges into one); folvane answers ranges itself.
server.range-requests = "disable"

# The default, spelled out: lighttpd reads the whole body first, also a
# chunked one, and passes CONTENT_LENGTH. Streaming makes a large chunked
# upload fail with 411.
server.stream-request-body = 0

# The regex keeps /davx and the like out; alias.url alone matches any path
# that starts with the prefix. SCRIPT_NAME becomes /dav and PATH_INFO the
# rest. DOCUMENT_ROOT would be the binary's path, so the tree is named.
\$HTTP["url"] =~ "^/dav(/|$)" {
  alias.url = ("/dav" => $(quote "$binary"))
  cgi.assign = ("" => "")
  setenv.add-environment = (
    "FOLVANE_DIR" => $(quote "$tree"),
    "FOLVANE_URL_PREFIX" => "/dav",
  )
}
CONF
