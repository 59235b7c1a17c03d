#!/usr/bin/env bash
# Prints an nginx configuration, private to RUNTIME_DIR (its prefix), that
# serves one directory tree through folvane under /dav on a loopback port,
# with fcgiwrap listening on RUNTIME_DIR/fcgi/fcgiwrap.socket. The folvane lines
# are the package's snippet (packaging/nginx/folvane.conf).
#
#   nginx_conf.sh BINARY TREE PORT RUNTIME_DIR USER
#
# nginx is started as root and runs its workers as USER; fcgiwrap, which
# starts folvane, is started as USER by the caller.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

if [[ $# -ne 5 ]]; then
  echo "usage: $0 BINARY TREE PORT RUNTIME_DIR USER" >&2
  exit 2
fi
binary=$1 tree=$2 port=$3 runtime=$4 user=$5
if [[ ! $user =~ ^[A-Za-z0-9._-]+$ ]] || ! group=$(id -gn -- "$user" 2>/dev/null); then
  echo "$0: no such user: $user" >&2
  exit 2
fi
for path in "$binary" "$tree" "$runtime"; do
  if ! SafePath "$path"; then
    echo "$0: not an absolute path of plain characters: $path" >&2
    exit 2
  fi
done
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "$0: not a port number: $port" >&2
  exit 2
fi

cat <<CONF
user $user $group;
worker_processes 2;
daemon off;
pid $runtime/nginx.pid;
error_log $runtime/error.log warn;
events {
  worker_connections 64;
}
http {
  access_log off;
  client_body_temp_path $runtime/body;
  fastcgi_temp_path $runtime/fastcgi;
  proxy_temp_path $runtime/proxy;
  uwsgi_temp_path $runtime/uwsgi;
  scgi_temp_path $runtime/scgi;
  server {
    listen 127.0.0.1:$port;
    root $runtime/www;

# The package's snippet, packaging/nginx/folvane.conf:
CONF
Snippet nginx "$binary" "$tree" /unused "$runtime/fcgi/fcgiwrap.socket"
cat <<CONF
  }
}
CONF
