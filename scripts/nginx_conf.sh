#!/usr/bin/env bash
# Prints an nginx configuration, private to RUNTIME_DIR (its prefix), that
# serves one directory tree through folvane under /dav on a loopback port,
# with fcgiwrap listening on RUNTIME_DIR/fcgi/fcgiwrap.socket. The folvane lines
# are the package's snippet (packaging/nginx/folvane.conf).
#
#   nginx_conf.sh BINARY TREE PORT RUNTIME_DIR USER [SOCKET]
#
# nginx is started as root and runs its workers as USER; fcgiwrap, which
# starts folvane, is started as USER by the caller. With SOCKET, the
# requests go to that socket instead: folvane itself as a FastCGI responder
# listening there (StartFastcgiWorkers in server_lib.sh), the same lines
# otherwise.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

socket=
if (($# == 6)); then
  socket=$6
  CheckPaths "$socket"
  set -- "${@:1:5}"
fi
ServerConfArgs "$@"
socket=${socket:-$runtime/fcgi/fcgiwrap.socket}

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
Snippet nginx "$binary" "$tree" /unused "$socket"
cat <<CONF
  }
}
CONF
