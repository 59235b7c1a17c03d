#!/usr/bin/env bash
# Prints an Apache httpd 2.4 configuration, private to RUNTIME_DIR (its
# ServerRoot), that serves one directory tree through folvane under /dav on
# a loopback port with the event MPM: with mod_cgid, as Debian runs it
# after "a2enmod cgi" (cgi, the default; the package's snippet
# packaging/apache/folvane.conf); with mod_proxy_fcgi passing requests to
# folvane, a FastCGI responder on RUNTIME_DIR/fcgi/folvane.sock (fastcgi;
# packaging/apache/folvane-fastcgi.conf); or with mod_fcgid starting
# folvane's workers itself (fcgid; packaging/apache/folvane-fcgid.conf).
#
#   apache_conf.sh [cgi|fastcgi|fcgid] BINARY TREE PORT RUNTIME_DIR USER
#
# Apache is started as root and runs its children, its CGI daemon and
# mod_fcgid's workers as USER, so folvane never runs as root; for fastcgi
# the caller starts folvane as USER. With FOLVANE_STATE_DB set in this
# script's environment, mod_fcgid's workers get it too (SetEnv, as the
# README says to add it); for fastcgi the caller gives it to folvane.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/snippet_lib.sh"

MODES="cgi fastcgi fcgid" ServerConfArgs "$@"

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
CONF
case $mode in
  cgi)
    cat <<CONF
LoadModule cgid_module $modules/mod_cgid.so
ScriptSock $runtime/cgisock
CONF
    ;;
  fastcgi)
    cat <<CONF
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
CONF
    ;;
  fcgid)
    # mod_fcgid's sockets and process table, in RUNTIME_DIR/fcgi (USER's).
    cat <<CONF
LoadModule fcgid_module $modules/mod_fcgid.so
FcgidIPCDir $runtime/fcgi
FcgidProcessTableFile $runtime/fcgi/shm
CONF
    ;;
esac
cat <<CONF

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

CONF
case $mode in
  cgi)
    echo "# The package's snippet, packaging/apache/folvane.conf:"
    Snippet apache "$binary" "$tree" /unused
    ;;
  fastcgi)
    echo "# The package's snippet, packaging/apache/folvane-fastcgi.conf:"
    Snippet apache-fastcgi "$binary" "$tree" /unused \
      "$runtime/fcgi/folvane.sock"
    ;;
  fcgid)
    echo "# The package's snippet, packaging/apache/folvane-fcgid.conf:"
    snippet=$(Snippet apache-fcgid "$binary" "$tree" /unused)
    if [[ -n ${FOLVANE_STATE_DB-} ]]; then
      if ! SafeStateDb "$FOLVANE_STATE_DB"; then
        echo "$0: FOLVANE_STATE_DB is neither a path nor a postgresql:// URI" \
          "of plain characters" >&2
        exit 2
      fi
      prefix_line='  SetEnv FOLVANE_URL_PREFIX /dav'
      if [[ $snippet != *"$prefix_line"* ]]; then
        echo "$0: the snippet has no line '$prefix_line' to add" \
          "FOLVANE_STATE_DB after" >&2
        exit 2
      fi
      snippet=${snippet/"$prefix_line"/"$prefix_line"$'\n'"  SetEnv FOLVANE_STATE_DB $FOLVANE_STATE_DB"}
    fi
    printf '%s\n' "$snippet"
    ;;
esac
