#!/usr/bin/env bash
# End-to-end test with a real client: the served tree mounted with davfs2
# (behind lighttpd, configured as the serve command does it), used as a
# person uses a file manager: make a folder, copy files in (one of several
# MiB), change one, rename it, move it into the folder, delete one, list.
# Every result is checked on the served directory, and lost+found (where
# davfs2 puts a file whose upload was refused) must stay empty.
#
#   tests/e2e/davfs2_mount.sh FOLVANE_BINARY
#
# davfs2 runs with use_locks 0: a lock ends with the request that took it,
# so a lock of davfs2's would name no lock in the PUT that follows. Mounting
# needs root and /dev/fuse; without them the test is skipped with the
# reason. Closes with "davfs2: N passed, N failed, N skipped"; the mount is
# undone and lighttpd stopped by its PID on every way out.
set -uo pipefail

if (($# != 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable)" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"
binary=$(AbsolutePath "$1")

passed=0
failed=0
skipped=0

SkipAll() {
  echo "skip davfs2 mount ($1)"
  echo "davfs2: 0 passed, 0 failed, 1 skipped"
  exit 0
}
((EUID == 0)) || SkipAll "mounting needs root"
[[ -c /dev/fuse ]] || SkipAll "this machine has no /dev/fuse"
command -v mount.davfs >/dev/null || SkipAll "davfs2 is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-davfs2.XXXXXX")
chmod 0755 "$work"
server_pid='' helper_pid='' mounted=''
mnt=$work/mnt
Cleanup() {
  if [[ -n $mounted ]]; then
    timeout 60 umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  fi
  StopServer
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
mkdir -p "$tree" "$work/runtime" "$mnt" "$work/cache" "$work/local"
serve_user=$(ServeUser "$tree")
chown "$serve_user:$(id -gn "$serve_user")" "$tree"
# The person at the file manager: another unprivileged user than the
# server's, owning the mounted files.
client=nobody
client_uid=$(id -u "$client") client_gid=$(id -g "$client")

for _ in $(seq 20); do
  port=$(FreePort) || break
  StartLighttpd "$binary" "$tree" "$port" "$work/runtime" && break
done
if [[ -z $server_pid ]]; then
  echo "davfs2: lighttpd did not start"
  echo "davfs2: 0 passed, 1 failed"
  exit 1
fi

# davfs2 drops to its own user, which keeps the cache: it insists on a cache
# directory of root's, in its group.
chown root:davfs2 "$work/cache" && chmod 0775 "$work/cache" || exit 1
cat >"$work/davfs2.conf" <<CONF
ask_auth 0
use_locks 0
delay_upload 0
buf_size 256
cache_dir $work/cache
CONF
if ! out=$(timeout 30 mount.davfs -o \
    "conf=$work/davfs2.conf,uid=$client_uid,gid=$client_gid" \
    "http://127.0.0.1:$port/dav/" "$mnt" </dev/null 2>&1); then
  if [[ $out == *ermission* || $out == *"not permitted"* ]]; then
    SkipAll "mounting is not permitted here: $out"
  fi
  echo "davfs2: mount.davfs failed: $out"
  echo "davfs2: 0 passed, 1 failed"
  exit 1
fi
mounted=1
echo "davfs2: lighttpd on 127.0.0.1:$port, tree $tree, mounted on $mnt"

# As NAME COMMAND...: runs COMMAND as the client user; a case of its own.
As() {
  local name=$1 out
  shift
  if out=$(AsUser "$client" "$@" 2>&1); then
    Report "$name" "" ""
  else
    Report "$name" "output" "$out" "the command failed"
  fi
}

# Served NAME PATH TEXT_FILE: waits (at most 20 s, since davfs2 uploads
# after close() has returned) until the served tree holds at PATH exactly
# the bytes of TEXT_FILE, or nothing when TEXT_FILE is "-".
Served() {
  local name=$1 path=$tree/$2 want=$3
  local ok=
  for _ in $(seq 200); do
    if [[ $want == - ]]; then
      [[ -e $path ]] || ok=1
    elif cmp -s "$want" "$path"; then
      ok=1
    fi
    [[ -z $ok ]] || break
    sleep 0.1
  done
  if [[ -n $ok ]]; then
    Report "$name" "" ""
  else
    Report "$name" "the tree" "$(ls -lR "$tree" 2>&1 | head -n 30)" \
      "$path does not hold what was written"
  fi
}

head -c $((6 * 1048576)) /dev/urandom >"$work/local/photo.bin"
printf 'first draft\n' >"$work/local/notes.txt"
printf 'scratch\n' >"$work/local/scratch.txt"
chmod -R a+rX "$work/local"

As "davfs2: make a folder" mkdir "$mnt/Folder"
As "davfs2: copy files in" cp "$work/local/photo.bin" "$work/local/notes.txt" \
  "$work/local/scratch.txt" "$mnt/"
Served "davfs2: the 6 MiB file is served whole" photo.bin "$work/local/photo.bin"
Served "davfs2: the small file is served" notes.txt "$work/local/notes.txt"
if [[ -d $tree/Folder ]]; then
  Report "davfs2: the folder is served" "" ""
else
  Report "davfs2: the folder is served" "tree" "$(ls -l "$tree")" "no Folder"
fi

# An edit more than a second after the upload, as a person makes it.
sleep 1.1
printf 'first draft\nsecond thoughts\n' >"$work/local/notes-edited.txt"
As "davfs2: change a file" sh -c "printf 'second thoughts\n' >>'$mnt/notes.txt'"
Served "davfs2: the change is served" notes.txt "$work/local/notes-edited.txt"
As "davfs2: rename a file" mv "$mnt/notes.txt" "$mnt/Notes.txt"
Served "davfs2: the old name is gone" notes.txt -
Served "davfs2: the new name is served" Notes.txt "$work/local/notes-edited.txt"
As "davfs2: move a file into the folder" mv "$mnt/Notes.txt" "$mnt/Folder/"
Served "davfs2: the moved file is served" Folder/Notes.txt \
  "$work/local/notes-edited.txt"
As "davfs2: delete a file" rm "$mnt/scratch.txt"
Served "davfs2: the deleted file is gone" scratch.txt -

listing=$(AsUser "$client" ls -A "$mnt" "$mnt/Folder" 2>&1)
want=$(printf '%s:\n%s\n%s\n%s\n\n%s:\n%s' "$mnt" Folder lost+found photo.bin \
  "$mnt/Folder" Notes.txt)
if [[ $listing == "$want" ]]; then
  Report "davfs2: the listing" "" ""
else
  Report "davfs2: the listing" "ls said" "$listing" "want: $want"
fi
found=$(ls -A "$mnt/lost+found" 2>&1)
if [[ -z $found ]]; then
  Report "davfs2: lost+found stays empty" "" ""
else
  Report "davfs2: lost+found stays empty" "lost+found" "$found" \
    "davfs2 kept files the server refused"
fi

# df on the mount: davfs2 reads the free space from the collection's
# quota-available-bytes and quota-used-bytes, which are the served file
# system's. Others write to that disk meanwhile, so within 1 %.
FreeSpace() {
  local name="davfs2: df on the mount shows the file system's free space"
  local mount_fig tree_fig problems=()
  mount_fig=$(stat -f -c '%a %b %f %S' "$mnt" 2>&1 |
    awk '{ printf "%.0f %.0f\n", $1 * $4, ($2 - $3) * $4 }')
  tree_fig=$(stat -f -c '%a %b %f %S' "$tree" |
    awk '{ printf "%.0f %.0f\n", $1 * $4, ($2 - $3) * $4 }')
  if ! awk -v m="$mount_fig" -v t="$tree_fig" 'BEGIN {
      split(m, a, " "); split(t, b, " ")
      for (i = 1; i <= 2; i++)
        if (b[i] == 0 || a[i] - b[i] > b[i] / 100 || b[i] - a[i] > b[i] / 100)
          exit 1
    }'; then
    problems+=("available and used on the mount: $mount_fig, on the tree: $tree_fig")
  fi
  Report "$name" "df said" "$(df -B1 "$mnt" "$tree" 2>&1)" \
    ${problems[@]+"${problems[@]}"}
}
FreeSpace

if timeout 60 umount "$mnt"; then
  mounted=
  Report "davfs2: unmount" "" ""
else
  Report "davfs2: unmount" "" "" "umount failed or timed out"
fi
served=$(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
if [[ $served == "./Folder ./Folder/Notes.txt ./photo.bin " ]]; then
  Report "davfs2: the served tree after unmounting" "" ""
else
  Report "davfs2: the served tree after unmounting" "find said" "$served" \
    "want ./Folder ./Folder/Notes.txt ./photo.bin"
fi

if [[ -s $work/runtime/breakage.log ]]; then
  echo "davfs2: folvane wrote on standard error:"
  sed 's/^/       /' "$work/runtime/breakage.log"
fi
echo "davfs2: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
