#!/usr/bin/env bash
# Prints an Apache httpd 2.4 configuration, private to RUNTIME_DIR (its
# ServerRoot), that serves one directory tree through folvane under /dav on
# a loopback port with the event MPM and mod_cgid, as Debian runs it after
# "a2enmod cgi". The folvane lines are the package's snippet
# (packaging/apache/folvane.conf).
#
#   apache_conf.sh BINARY TREE PORT RUNTIME_DIR USER
#
# Apache is started as root and runs its children and its CGI daemon as
# USER, so folvane never runs as root.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

ServerConfArgs "$@"

modules=/usr/lib/apache2/modules
cat <<CONF
ServerRoot $runtime
ServerName 127.0.0.1
PidFile $runtime/apache2.pid
Mutex file:$runtime default
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule env_module $modules/mod_env.so
LoadModule cgid_module $modules/mod_cgid.so
ScriptSock $runtime/cgisock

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
# As in Debian's apache2.conf. Apache maps PATH_INFO below the DocumentRoot
# for PATH_TRANSLATED on every CGI request; a denied DocumentRoot puts a
# line per request into the error log.
<Directory $runtime/www>
  Require all granted
</Directory>

# The package's snippet, packaging/apache/folvane.conf:
CONF
Snippet apache "$binary" "$tree" /unused
