#!/usr/bin/env bash
# End-to-end test with the GNOME file manager's backend: gvfs mounts the
# served tree (lighttpd running folvane as a CGI program, configured as the
# serve command does it) and gio, its command line, does what a person
# does in the file manager: list, copy a small and a 5 MiB file in, save
# from standard input, overwrite, make a folder, rename, move, copy on the
# server, read the free space, remove a file and a folder with content,
# unmount. Every step is checked on the served directory.
#
#   tests/e2e/gvfs_client.sh FOLVANE_BINARY
#
# gvfs talks to gio over D-Bus, so the steps run in a session bus of their
# own (dbus-run-session), with a home and runtime directory in the work
# directory: nothing of the machine's own sessions is used or left behind.
# The tree is a tmpfs of a known size where root may mount one, so that
# the free space gvfs reports can be compared with the file system's to
# the byte. Skipped with the reason where gio, gvfs's WebDAV backend or
# dbus-run-session is missing. Closes with "gvfs: N passed, N failed,
# N skipped"; lighttpd and the daemons the session started are stopped by
# their PIDs on every way out.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"

passed=0
failed=0
skipped=0

# --- Inside the session bus -------------------------------------------------

# Gio NAME COMMAND...: runs gio (bounded) as one case; its output in
# $work/gio.out.
Gio() {
  local name=$1
  shift
  if timeout 60 gio "$@" </dev/null >"$work/gio.out" 2>&1; then
    Report "$name" "" ""
  else
    Report "$name" "gio $* said" "$(cat "$work/gio.out")" "gio failed"
  fi
}

# Holds NAME PATH WANT_FILE: the served tree holds at PATH exactly the
# bytes of WANT_FILE, or nothing when WANT_FILE is "-"; a directory when
# WANT_FILE is "/".
Holds() {
  local name=$1 path=$tree/$2 want=$3 problems=()
  case $want in
    -) [[ ! -e $path ]] || problems+=("$path is still there") ;;
    /) [[ -d $path ]] || problems+=("$path is no directory") ;;
    *) cmp -s "$want" "$path" || problems+=("$path differs from $want") ;;
  esac
  Report "$name" "the tree" "$(cd "$tree" && find . | LC_ALL=C sort)" \
    ${problems[@]+"${problems[@]}"}
}

# RemoveTree URL: removes a folder the way a file manager does, since gvfs
# deletes only empty folders: every member first, depth first, then the
# folder itself.
RemoveTree() {
  local url=$1 name
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    if [[ $(timeout 30 gio info -a standard::type "$url/$name" 2>/dev/null) == \
        *"standard::type: 2"* ]]; then
      RemoveTree "$url/$name" || return 1
    else
      timeout 30 gio remove "$url/$name" || return 1
    fi
  done < <(timeout 30 gio list "$url")
  timeout 30 gio remove "$url"
}

InSession() {
  local dav="dav://127.0.0.1:$port/dav"
  local local=$work/local
  mkdir -p "$local"
  printf 'a small file\n' >"$local/small.txt"
  printf 'the second version\n' >"$local/small-v2.txt"
  head -c $((5 * 1048576)) /dev/urandom >"$local/photo.bin"

  Gio "gvfs: mount" mount "$dav/"
  if ! timeout 30 gio mount -l 2>/dev/null | grep -qF -- "-> $dav"; then
    Report "gvfs: the mount is listed" "gio mount -l said" \
      "$(timeout 30 gio mount -l 2>&1)" "no mount of $dav"
    return
  fi
  Report "gvfs: the mount is listed" "" ""

  local listed want
  listed=$(timeout 30 gio list "$dav/" 2>&1 | LC_ALL=C sort)
  want=$(cd "$tree" && ls -A | LC_ALL=C sort)
  if [[ $listed == "$want" ]]; then
    Report "gvfs: the listing is the tree's" "" ""
  else
    Report "gvfs: the listing is the tree's" "gio list said" "$listed" \
      "want: $want"
  fi

  Gio "gvfs: copy a small file in" copy "$local/small.txt" "$dav/"
  Holds "gvfs: the small file is served" small.txt "$local/small.txt"
  Gio "gvfs: copy a 5 MiB file in" copy "$local/photo.bin" "$dav/"
  Holds "gvfs: the 5 MiB file is served whole" photo.bin "$local/photo.bin"

  printf 'saved from standard input\n' >"$local/saved.txt"
  if timeout 60 gio save "$dav/saved.txt" <"$local/saved.txt" \
      >"$work/gio.out" 2>&1; then
    Report "gvfs: save from standard input" "" ""
  else
    Report "gvfs: save from standard input" "gio said" "$(cat "$work/gio.out")" \
      "gio save failed"
  fi
  Holds "gvfs: the saved file is served" saved.txt "$local/saved.txt"

  Gio "gvfs: overwrite a file" copy "$local/small-v2.txt" "$dav/small.txt"
  Holds "gvfs: the overwritten file is served" small.txt "$local/small-v2.txt"

  Gio "gvfs: make a folder" mkdir "$dav/Folder"
  Holds "gvfs: the folder is served" Folder /
  Gio "gvfs: rename a file" rename "$dav/saved.txt" "renamed.txt"
  Holds "gvfs: the old name is gone" saved.txt -
  Holds "gvfs: the new name is served" renamed.txt "$local/saved.txt"
  Gio "gvfs: move a file into the folder" move "$dav/renamed.txt" "$dav/Folder/"
  Holds "gvfs: the moved file is gone from the root" renamed.txt -
  Holds "gvfs: the moved file is in the folder" Folder/renamed.txt \
    "$local/saved.txt"
  Gio "gvfs: copy on the server" copy "$dav/photo.bin" "$dav/Folder/photo.bin"
  Holds "gvfs: the server's copy is served" Folder/photo.bin "$local/photo.bin"
  LogHas "gvfs: the copy was a COPY, not a download and upload" \
    "$work/gvfsd.log" "> COPY /dav/photo.bin HTTP/1.1"

  FreeSpaceCase "$dav/"

  Gio "gvfs: remove a file" remove "$dav/small.txt"
  Holds "gvfs: the removed file is gone" small.txt -
  if RemoveTree "$dav/Folder" >"$work/gio.out" 2>&1; then
    Report "gvfs: remove a folder with content" "" ""
  else
    Report "gvfs: remove a folder with content" "gio said" \
      "$(cat "$work/gio.out")" "the removal failed"
  fi
  Holds "gvfs: the removed folder is gone" Folder -

  Gio "gvfs: unmount" mount -u "$dav/"
  if timeout 30 gio mount -l 2>/dev/null | grep -qF -- "-> $dav"; then
    Report "gvfs: the mount is gone" "gio mount -l said" \
      "$(timeout 30 gio mount -l 2>&1)" "still mounted"
  else
    Report "gvfs: the mount is gone" "" ""
  fi
  local served
  served=$(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
  if [[ $served == "./hello.txt ./photo.bin " ]]; then
    Report "gvfs: the served tree at the end" "" ""
  else
    Report "gvfs: the served tree at the end" "find said" "$served" \
      "want ./hello.txt ./photo.bin"
  fi
}

# LogHas NAME FILE TEXT: FILE holds TEXT within a line.
LogHas() {
  if grep -qaF -- "$3" "$2" 2>/dev/null; then
    Report "$1" "" ""
  else
    Report "$1" "$2" "$(grep -a '^> [A-Z]' "$2" | tail -n 10)" \
      "the log lacks '$3'"
  fi
}

# FreeSpaceCase URL: gio info -f shows the served file system's figures,
# which gvfs takes from quota-available-bytes and quota-used-bytes. On the
# tree's own tmpfs nothing else writes, so they must match to the byte;
# on a shared disk others write meanwhile, so within 1 %.
FreeSpaceCase() {
  local info free used fs_free fs_used problems=()
  info=$(timeout 30 gio info -f "$1" 2>&1)
  free=$(sed -n 's/^ *filesystem::free: //p' <<<"$info")
  used=$(sed -n 's/^ *filesystem::used: //p' <<<"$info")
  read -r fs_free fs_used < <(stat -f -c '%a %b %f %S' "$tree" |
    awk '{ printf "%.0f %.0f\n", $1 * $4, ($2 - $3) * $4 }')
  if [[ -z $free || -z $used ]]; then
    problems+=("no filesystem::free or filesystem::used")
  elif [[ -n $scratch ]]; then
    [[ $free == "$fs_free" ]] || problems+=("free $free, the tmpfs has $fs_free")
    [[ $used == "$fs_used" ]] || problems+=("used $used, the tmpfs has $fs_used")
  else
    local far
    far=$(awk -v a="$free" -v b="$fs_free" -v c="$used" -v d="$fs_used" \
      'BEGIN { print (a - b > b / 100 || b - a > b / 100 ||
                      c - d > d / 100 || d - c > d / 100) }')
    ((far == 0)) ||
      problems+=("free $free and used $used, the disk has $fs_free and $fs_used")
  fi
  Report "gvfs: gio info -f shows the file system's free space" "gio said" \
    "$info" ${problems[@]+"${problems[@]}"}
}

if [[ ${1-} == --in-session ]]; then
  # Run by dbus-run-session below, with work, tree, port and scratch in the
  # environment; the counts go back through a file. The daemons of the bus
  # write to its standard output and error, the log; the cases to fd 3.
  exec 1>&3 3>&-
  InSession
  echo "$passed $failed $skipped" >"$work/counts"
  exit 0
fi

# --- Outside: the server, the session, and what the session left ----------

if (($# != 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable)" >&2
  exit 2
fi
binary=$(AbsolutePath "$1")

SkipAll() {
  echo "skip gvfs client ($1)"
  echo "gvfs: 0 passed, 0 failed, 1 skipped"
  exit 0
}
command -v gio >/dev/null || SkipAll "gio is not installed (libglib2.0-bin)"
command -v dbus-run-session >/dev/null ||
  SkipAll "dbus-run-session is not installed (dbus)"
gvfsd_dav=
for dir in /usr/libexec /usr/lib/gvfs /usr/lib/*/gvfs; do
  [[ -x $dir/gvfsd-dav ]] && gvfsd_dav=$dir/gvfsd-dav
done
[[ -n $gvfsd_dav ]] || SkipAll "gvfs's WebDAV backend is not installed (gvfs-backends)"

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-gvfs.XXXXXX")
chmod 0755 "$work"
server_pid='' helper_pid='' scratch=''
tree=$work/tree
mkdir -p "$tree" "$work/runtime" "$work/home" "$work/xdg"
chmod 0700 "$work/xdg"

# The session's daemons are started by its bus, not by this script; they
# carry this marker in their environment, which is how they are found.
marker=FOLVANE_GVFS_SESSION=$work
SessionPids() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if grep -qzxF -- "$marker" "$environ" 2>/dev/null; then
      echo "$pid"
    fi
  done
}

Cleanup() {
  local pid
  for pid in $(SessionPids); do
    kill -TERM "$pid" 2>/dev/null
  done
  StopServer
  if [[ -n $scratch ]]; then
    umount "$tree" 2>/dev/null || umount -l "$tree" 2>/dev/null
  fi
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

if ((EUID == 0)) && mount -t tmpfs -o size=64m,mode=0755 folvane-gvfs "$tree" \
    2>/dev/null; then
  scratch=1
fi
printf 'hello, world\n' >"$tree/hello.txt"
serve_user=$(ServeUser "$tree")
[[ -z $serve_user ]] || chown -R "$serve_user:$(id -gn "$serve_user")" "$tree"

for _ in $(seq 20); do
  port=$(FreePort) || break
  StartLighttpd "$binary" "$tree" "$port" "$work/runtime" && break
done
if [[ -z $server_pid ]]; then
  echo "gvfs: lighttpd did not start"
  echo "gvfs: 0 passed, 1 failed"
  exit 1
fi
echo "gvfs: lighttpd on 127.0.0.1:$port, tree $tree${scratch:+ (a 64 MiB tmpfs)}"

# The daemons print the request log to a file, which stdio buffers until
# they exit (and gvfsd-dav ends without flushing when the bus goes):
# coreutils' stdbuf library makes it line by line, so that a step finds its
# requests in the log right after it.
stdbuf=
for lib in /usr/libexec/coreutils/libstdbuf.so /usr/lib/*/coreutils/libstdbuf.so; do
  [[ -f $lib ]] && stdbuf=$lib
done
# The bus starts gvfsd and its backends with its own environment: the
# private home, the header log of every request (GVFS_HTTP_DEBUG, on the
# daemons' standard error, which is the bus's: $work/gvfsd.log) and no FUSE
# mount of gvfs's own.
env HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" GVFS_DISABLE_FUSE=1 \
  GIO_USE_VOLUME_MONITOR=unix GVFS_HTTP_DEBUG=header "$marker" \
  ${stdbuf:+LD_PRELOAD="$stdbuf" _STDBUF_O=L} \
  work="$work" tree="$tree" port="$port" scratch="$scratch" \
  timeout -k 10 240 dbus-run-session -- bash "${BASH_SOURCE[0]}" --in-session \
  3>&1 >"$work/gvfsd.log" 2>&1
status=$?
if [[ -f $work/counts ]]; then
  read -r passed failed skipped <"$work/counts"
else
  Report "gvfs: the session ran to its end" "the daemons said" \
    "$(grep -av '^[<>]' "$work/gvfsd.log" | tail -n 20)" \
    "dbus-run-session ended with status $status"
fi

# The bus is gone; gvfsd and the rest follow it within moments.
left=()
for _ in $(seq 100); do
  mapfile -t left < <(SessionPids)
  ((${#left[@]} == 0)) && break
  sleep 0.05
done
Report "gvfs: the session's daemons end with it" "still running" \
  "$(IFS=,; ps -o pid,ppid,cmd -p "${left[*]:-0}" 2>&1)" \
  ${left[@]+"still running: ${left[*]}"}

if [[ -s $work/runtime/breakage.log ]]; then
  echo "gvfs: folvane wrote on standard error:"
  sed 's/^/       /' "$work/runtime/breakage.log"
fi
echo "gvfs: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
