# shellcheck shell=bash
# Sourced by the configuration writers: the web server snippets that the
# package installs and the README quotes (packaging/), with the package's
# paths replaced by a test's or the serve command's own, and the checks of
# the writers' arguments. Writing every configuration from these files keeps
# what is tested and what is shipped the same lines.

_snippet_lib_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# SafePath PATH: true for an absolute path that needs no quoting in any of
# the three servers' configuration languages.
SafePath() {
  [[ $1 == /* && $1 =~ ^[A-Za-z0-9._/+-]+$ ]]
}

# SafeStateDb VALUE: true for a database a configuration can hold as it is:
# a plain path (SQLite), or a PostgreSQL URI of plain characters, none that
# would end a quoted string or start a substitution.
SafeStateDb() {
  SafePath "$1" || [[ $1 =~ ^postgres(ql)?://[A-Za-z0-9._/+:@?=\&%-]*$ ]]
}

# The argument checks below print what is wrong, after the writer's name,
# and end the writer with status 2: a configuration is only ever written
# from arguments that cannot break out of their places in it.

# CheckUser USER: sets group to USER's primary group; exits when USER is not
# a plain name of a user of this machine.
CheckUser() {
  if [[ ! $1 =~ ^[A-Za-z0-9._-]+$ ]] || ! group=$(id -gn -- "$1" 2>/dev/null); then
    echo "$0: no such user: $1" >&2
    exit 2
  fi
}

# CheckPaths PATH...: exits unless every PATH is a SafePath.
CheckPaths() {
  local path
  for path in "$@"; do
    if ! SafePath "$path"; then
      echo "$0: not an absolute path of plain characters: $path" >&2
      exit 2
    fi
  done
}

# CheckPort PORT: exits unless PORT is a TCP port number, written in
# decimal without leading zeros (bash would read 010 as octal 8, and fail on
# 08 without stopping the caller).
CheckPort() {
  if [[ ! $1 =~ ^[1-9][0-9]{0,4}$ ]] || (($1 > 65535)); then
    echo "$0: not a port number: $1" >&2
    exit 2
  fi
}

# ServerConfArgs [MODE] BINARY TREE PORT RUNTIME_DIR USER: the arguments of
# a writer that takes exactly these. MODE, when given, is one of MODES (a
# space-separated list the writer sets; cgi, the default, among them). Sets
# mode, binary, tree, port, runtime, user and group (USER's primary group);
# exits with the usage line when their number is wrong, or when one fails
# its check.
ServerConfArgs() {
  local modes=${MODES:-cgi}
  mode=cgi
  if (($# == 6)) && [[ " $modes " == *" $1 "* ]]; then
    mode=$1
    shift
  fi
  if [[ $# -ne 5 ]]; then
    echo "usage: $0 [${modes// /|}] BINARY TREE PORT RUNTIME_DIR USER" >&2
    exit 2
  fi
  binary=$1 tree=$2 port=$3 runtime=$4 user=$5
  CheckUser "$user"
  CheckPaths "$binary" "$tree" "$runtime"
  CheckPort "$port"
}

# Snippet SERVER BINARY TREE LOG [SOCKET]: prints the snippet of SERVER
# (lighttpd, apache, nginx, or one of them with -fastcgi, or apache-fcgid)
# from packaging/, with /usr/bin/folvane replaced by BINARY, /srv/dav by
# TREE, the log file the package names by LOG and the socket it names (of
# fcgiwrap, folvane.socket or lighttpd) by SOCKET.
Snippet() {
  local server=$1 binary=$2 tree=$3 log=$4 socket=${5-}
  local file path
  case $server in
    lighttpd) file=lighttpd/50-folvane.conf ;;
    apache) file=apache/folvane.conf ;;
    nginx) file=nginx/folvane.conf ;;
    lighttpd-fastcgi) file=lighttpd/50-folvane-fastcgi.conf ;;
    apache-fastcgi) file=apache/folvane-fastcgi.conf ;;
    nginx-fastcgi) file=nginx/folvane-fastcgi.conf ;;
    apache-fcgid) file=apache/folvane-fcgid.conf ;;
    *)
      echo "Snippet: no such server: $server" >&2
      return 2
      ;;
  esac
  for path in "$binary" "$tree" "$log" ${socket:+"$socket"}; do
    if ! SafePath "$path"; then
      echo "Snippet: not an absolute path of plain characters: $path" >&2
      return 2
    fi
  done
  local text
  text=$(<"$_snippet_lib_repo/packaging/$file")
  text=${text//\/usr\/bin\/folvane/$binary}
  text=${text//\/srv\/dav/$tree}
  text=${text//\/var\/log\/lighttpd\/folvane.log/$log}
  # The workers lighttpd starts (a benchmark asks for more).
  text=${text//\"max-procs\" => 4/\"max-procs\" => ${fastcgi_workers:-4}}
  if [[ -n $socket ]]; then
    text=${text//\/run\/fcgiwrap.socket/$socket}
    text=${text//\/run\/folvane\/folvane.sock/$socket}
    text=${text//\/run\/lighttpd\/folvane.sock/$socket}
  fi
  printf '%s\n' "$text"
}
