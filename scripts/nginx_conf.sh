#!/usr/bin/env bash
# Prints an nginx configuration, private to RUNTIME_DIR (its prefix), that
# serves one directory tree through folvane under /dav on a loopback port:
# with fcgiwrap listening on RUNTIME_DIR/fcgi/fcgiwrap.socket (cgi, the
# default; the package's snippet packaging/nginx/folvane.conf), or with
# folvane itself a FastCGI responder on RUNTIME_DIR/fcgi/folvane.sock
# (fastcgi; packaging/nginx/folvane-fastcgi.conf).
#
#   nginx_conf.sh [cgi|fastcgi] BINARY TREE PORT RUNTIME_DIR USER
#
# nginx is started as root and runs its workers as USER; fcgiwrap, or
# folvane, is started as USER by the caller.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

MODES="cgi fastcgi" ServerConfArgs "$@"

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

CONF
if [[ $mode == cgi ]]; then
  echo "# The package's snippet, packaging/nginx/folvane.conf:"
  Snippet nginx "$binary" "$tree" /unused "$runtime/fcgi/fcgiwrap.socket"
else
  echo "# The package's snippet, packaging/nginx/folvane-fastcgi.conf:"
  Snippet nginx-fastcgi "$binary" "$tree" /unused "$runtime/fcgi/folvane.sock"
fi
cat <<CONF
  }
}
CONF
