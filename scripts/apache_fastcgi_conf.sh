#!/usr/bin/env bash
# Prints an Apache httpd 2.4 configuration, private to RUNTIME_DIR (its
# ServerRoot), that passes everything under /dav on a loopback port to a
# FastCGI responder listening on the Unix socket SOCKET (mod_proxy_fcgi,
# event MPM). The responder is started by the caller (StartFastcgiWorkers
# in server_lib.sh); Apache only connects to it.
#
#   apache_fastcgi_conf.sh SOCKET TREE PORT RUNTIME_DIR USER
#
# Apache is started as root and runs its children as USER, which must be
# allowed to connect to SOCKET.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

ServerConfArgs "$@"
socket=$binary

modules=/usr/lib/apache2/modules
cat <<CONF
ServerRoot $runtime
ServerName 127.0.0.1
PidFile $runtime/apache2.pid
Mutex file:$runtime default
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule env_module $modules/mod_env.so
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so

User $user
Group $group
Listen 127.0.0.1:$port
ErrorLog $runtime/error.log
LogLevel warn
DocumentRoot $runtime/www
<Directory />
  AllowOverride None
  Require all denied
</Directory>

# Each folvane worker serves one connection at a time, so no connection is
# kept open to it between requests (no enablereuse): an idle kept
# connection would hold a worker that another request is waiting for.
# The handler form passes every request below /dav as it came, with
# REQUEST_URI intact; folvane needs nothing Apache would map to a file.
<LocationMatch "^/dav(/|$)">
  SetHandler "proxy:unix:$socket|fcgi://localhost"
  SetEnv FOLVANE_DIR $tree
  SetEnv FOLVANE_URL_PREFIX /dav
  Require all granted
</LocationMatch>
CONF
