# shellcheck shell=bash
# Sourced by the configuration writers: the web server snippets that the
# package installs and the README quotes (packaging/), with the package's
# paths replaced by a test's or the serve command's own. Writing every
# configuration from these files keeps what is tested and what is shipped
# the same lines.

_snippet_lib_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# SafePath PATH: true for an absolute path that needs no quoting in any of
# the three servers' configuration languages.
SafePath() {
  [[ $1 == /* && $1 =~ ^[A-Za-z0-9._/+-]+$ ]]
}

# Snippet SERVER BINARY TREE LOG [SOCKET]: prints packaging/SERVER's snippet
# with /usr/bin/folvane replaced by BINARY, /srv/dav by TREE, the log file
# the package names by LOG and the fcgiwrap socket by SOCKET.
Snippet() {
  local server=$1 binary=$2 tree=$3 log=$4 socket=${5-/run/fcgiwrap.socket}
  local file path
  case $server in
    lighttpd) file=$_snippet_lib_repo/packaging/lighttpd/50-folvane.conf ;;
    apache) file=$_snippet_lib_repo/packaging/apache/folvane.conf ;;
    nginx) file=$_snippet_lib_repo/packaging/nginx/folvane.conf ;;
    *)
      echo "Snippet: no such server: $server" >&2
      return 2
      ;;
  esac
  for path in "$binary" "$tree" "$log" "$socket"; do
    if ! SafePath "$path"; then
      echo "Snippet: not an absolute path of plain characters: $path" >&2
      return 2
    fi
  done
  local text
  text=$(<"$file")
  text=${text//\/usr\/bin\/folvane/$binary}
  text=${text//\/srv\/dav/$tree}
  text=${text//\/var\/log\/lighttpd\/folvane.log/$log}
  text=${text//unix:\/run\/fcgiwrap.socket/unix:$socket}
  printf '%s\n' "$text"
}
