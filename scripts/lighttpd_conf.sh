#!/usr/bin/env bash
# Prints a lighttpd configuration that serves one directory tree through
# folvane under the URL prefix /dav on a loopback port: as a CGI program
# (cgi, the default) or as FastCGI workers that lighttpd starts (fastcgi).
#
#   lighttpd_conf.sh [cgi|fastcgi] BINARY TREE PORT RUNTIME_DIR [USER]
#
# BINARY, TREE and RUNTIME_DIR must be absolute paths. RUNTIME_DIR holds the
# document root lighttpd insists on, its error log and the breakage log (the
# CGI's standard error), and for FastCGI the workers' sockets in
# RUNTIME_DIR/fcgi, a directory USER must be able to write. The serve command and the end-to-end tests share
# this file, and its folvane lines are the package's snippet, so what the
# tests check is what a newcomer runs and what the package ships. With USER,
# lighttpd (started as root) switches to that user and its primary group
# before it serves anything, so the CGI runs as USER. With FOLVANE_STATE_DB set
# in this script's environment folvane gets it too, and locks outlive
# requests; so does FOLVANE_BROWSER (a browser gets a page for a
# collection). With FOLVANE_ACCESS_LOG set (an absolute path of a file that
# USER can write), lighttpd logs each request there, one line with its
# request line, status and the If, Lock-Token, Timeout and Depth fields:
# what a test needs to see of the way a client locks.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

mode=cgi
if [[ ${1-} == cgi || ${1-} == fastcgi ]]; then
  mode=$1
  shift
fi
if [[ $# -ne 4 && $# -ne 5 ]]; then
  echo "usage: $0 [cgi|fastcgi] BINARY TREE PORT RUNTIME_DIR [USER]" >&2
  exit 2
fi
binary=$1 tree=$2 port=$3 runtime=$4 user=${5-}
state_db=${FOLVANE_STATE_DB-}
browser=${FOLVANE_BROWSER-}
if [[ ! $browser =~ ^[A-Za-z0-9]*$ ]]; then
  echo "$0: FOLVANE_BROWSER is not a plain word: $browser" >&2
  exit 2
fi
access_log=${FOLVANE_ACCESS_LOG-}
group=
if [[ -n $user ]]; then
  CheckUser "$user"
fi

CheckPaths "$binary" "$tree" "$runtime" ${access_log:+"$access_log"}
if [[ -n $state_db ]] && ! SafeStateDb "$state_db"; then
  # A URI's password is not repeated on the terminal.
  echo "$0: FOLVANE_STATE_DB is neither a path nor a postgresql:// URI of" \
    "plain characters: $(sed -E 's#^([a-z]+://[^/:@]*:)[^@]*@#\1***@#' \
      <<<"$state_db")" >&2
  exit 2
fi
CheckPort "$port"

# What Debian's stock lighttpd.conf brings that the snippet relies on.
cat <<CONF
server.modules = ("mod_alias")
CONF
if [[ -n $access_log ]]; then
  cat <<CONF
server.modules += ("mod_accesslog")
accesslog.filename = "$access_log"
accesslog.format = "%r %>s If=%{If}i Lock-Token=%{Lock-Token}i Timeout=%{Timeout}i Depth=%{Depth}i"
CONF
fi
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

CONF
if [[ $mode == cgi ]]; then
  echo "# The package's snippet, packaging/lighttpd/50-folvane.conf:"
  snippet=$(Snippet lighttpd "$binary" "$tree" "$runtime/breakage.log")
else
  echo "# The package's snippet, packaging/lighttpd/50-folvane-fastcgi.conf:"
  snippet=$(Snippet lighttpd-fastcgi "$binary" "$tree" /unused \
    "$runtime/fcgi/folvane.sock")
fi
# lighttpd gives a CGI no variable of its own environment, and its FastCGI
# workers all of it: the settings below are named in the list of the
# snippet either way, after the prefix, as a newcomer would add them.
added_lines=''
if [[ -n $state_db ]]; then
  added_lines+="\"FOLVANE_STATE_DB\" => \"$state_db\","$'\n'
fi
if [[ -n $browser ]]; then
  added_lines+="\"FOLVANE_BROWSER\" => \"$browser\","$'\n'
fi
if [[ -n $added_lines ]]; then
  prefix_re='^( *)"FOLVANE_URL_PREFIX" => "/dav",$'
  added='' text=''
  while IFS= read -r line; do
    text+=$line$'\n'
    if [[ $line =~ $prefix_re ]]; then
      while IFS= read -r setting; do
        text+="${BASH_REMATCH[1]}$setting"$'\n'
      done <<<"${added_lines%$'\n'}"
      added=1
    fi
  done <<<"$snippet"
  if [[ -z $added ]]; then
    echo "$0: the snippet has no line '\"FOLVANE_URL_PREFIX\" => \"/dav\",' to" \
      "add settings after" >&2
    exit 2
  fi
  snippet=${text%$'\n'}
fi
printf '%s\n' "$snippet"
