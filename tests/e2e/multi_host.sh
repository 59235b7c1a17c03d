#!/usr/bin/env bash
# Several hosts serving one tree, on one machine: two front-ends, both with
# their state in one private PostgreSQL server (scripts/pg_lib.sh). A is
# lighttpd running folvane as a CGI program on the tree; B is lighttpd
# running folvane's FastCGI workers (mod_fastcgi, bin-path) on a FUSE bind
# mount of the same tree (bindfs), which has a device number of its own, as
# a second host's NFS mount would. What one front-end does, the other must
# see: locks, dead properties, the end of a dead request's hold, the
# outage of the database, and litmus through each against PostgreSQL.
#
#   tests/e2e/multi_host.sh FOLVANE_BINARY
#
# Prints one line per case and closes with "multi-host: N passed, N failed,
# N skipped"; everything skips, with the reason, where PostgreSQL, bindfs
# or FUSE is not to be had. The servers and PostgreSQL are stopped by their
# PIDs, and the mount undone, on every way out.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/scripts/pg_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"

if (($# != 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable)" >&2
  exit 2
fi
binary=$(AbsolutePath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-multi.XXXXXX")
a_pid='' b_pid='' pg_pid='' put_pid=''
Cleanup() {
  StopPid "$put_pid"
  StopPid "$a_pid"
  StopPid "$b_pid"
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  StopPostgres
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

passed=0
failed=0
skipped=0

# SkipAll REASON: the whole script cannot run here.
SkipAll() {
  Skip "multi-host" "$1"
  echo "multi-host: $passed passed, $failed failed, $skipped skipped"
  exit 0
}

tree=$work/tree
mnt=$work/mnt
mkdir -p "$tree" "$mnt" "$work/runtime-a" "$work/runtime-b"
chmod 0755 "$work"
serve_user=$(ServeUser "$tree")
if [[ -n $serve_user ]]; then
  chown "$serve_user:$(id -gn "$serve_user")" "$tree" || exit 1
  serve_uid=$(id -u "$serve_user")
else
  serve_user=$(id -un)
  serve_uid=$(id -u)
fi

if ! command -v bindfs >/dev/null; then
  SkipAll "bindfs is not installed (apt-get install bindfs)"
fi
if [[ ! -c /dev/fuse ]] || ((EUID != 0)); then
  SkipAll "no FUSE device here, or not root to mount one"
fi
# fsync off: the cluster is thrown away at the end, and nothing here is
# about surviving a power cut.
if ! StartPostgres "$work/pg" "$serve_user" fsync=off; then
  SkipAll "$pg_reason"
fi
if ! out=$(bindfs "$tree" "$mnt" 2>&1); then
  SkipAll "bindfs failed: $out"
fi
export FOLVANE_STATE_DB=$pg_uri

# StartFrontEnd TREE RUNTIME MODE: lighttpd on a free port serving TREE;
# sets port and server_pid.
StartFrontEnd() {
  for _ in $(seq 20); do
    port=$(FreePort) || break
    StartLighttpd "$binary" "$1" "$port" "$2" "$3" && return 0
  done
  echo "multi-host: lighttpd ($3) did not start; its output:" >&2
  cat "$2/stdout.log" "$2/error.log" >&2 2>/dev/null
  return 1
}
if ! StartFrontEnd "$tree" "$work/runtime-a" cgi; then
  echo "multi-host: $passed passed, $((failed + 1)) failed, $skipped skipped"
  exit 1
fi
pa=$port a_pid=$server_pid
if ! StartFrontEnd "$mnt" "$work/runtime-b" fastcgi; then
  echo "multi-host: $passed passed, $((failed + 1)) failed, $skipped skipped"
  exit 1
fi
pb=$port b_pid=$server_pid
echo "multi-host: A (CGI) on 127.0.0.1:$pa serves $tree; B (FastCGI) on" \
  "127.0.0.1:$pb serves $mnt; state in $pg_uri"

# A CHECK-ARGUMENTS... and B ...: a case of e2e_lib.sh through front-end
# A or B.
A() {
  local port=$pa
  "$@"
}
B() {
  local port=$pb
  "$@"
}

# Token: the Lock-Token of the last reply that Check saw.
Token() {
  sed -n 's/^lock-token: <\(.*\)>$/\1/Ip' "$work/head.lf"
}

# Mkdir DIR...: collections made in the tree as the user folvane runs as.
Mkdir() {
  local d
  for d in "$@"; do
    mkdir -p "$tree/$d" && chown "$serve_uid" "$tree/$d"
  done
}

lockinfo='<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>
<D:locktype><D:write/></D:locktype><D:owner>multi-host</D:owner></D:lockinfo>'
lockdiscovery='<?xml version="1.0"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>'
# PropSet VALUE / propfind_color: the dead property urn:e2e color.
PropSet() {
  echo "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"
  xmlns:e=\"urn:e2e\"><D:set><D:prop><e:color>$1</e:color></D:prop></D:set>
  </D:propertyupdate>"
}
propfind_color='<?xml version="1.0"?>
<D:propfind xmlns:D="DAV:"><D:prop><e:color xmlns:e="urn:e2e"/></D:prop></D:propfind>'

# --- The second host's view of the tree -------------------------------------

dev_tree=$(stat -c %d "$tree") dev_mnt=$(stat -c %d "$mnt")
ino_tree=$(stat -c %i "$tree") ino_mnt=$(stat -c %i "$mnt")
problems=()
[[ $dev_tree != "$dev_mnt" ]] ||
  problems+=("the mount shares the tree's device number $dev_tree")
[[ $ino_tree == "$ino_mnt" ]] ||
  problems+=("the mount numbers the root $ino_mnt, the tree $ino_tree")
Report "the mount has a device number of its own, the same inode numbers" \
  "st_dev and st_ino" "tree $dev_tree/$ino_tree, mount $dev_mnt/$ino_mnt" \
  ${problems[@]+"${problems[@]}"}

# --- A lock taken through one host binds the other ------------------------

Mkdir l
A Check "LOCK through A" LOCK /dav/l/f.txt 201 "Lock-Token~ <" \
  -- -H "Timeout: Second-600" --data-binary "$lockinfo"
token=$(Token)
B Check "PUT through B without the token" PUT /dav/l/f.txt 423 \
  -- --data-binary "no token"
B Check "lockdiscovery through B shows A's lock" PROPFIND /dav/l/f.txt 207 \
  "body~ <D:locktoken><D:href>$token</D:href></D:locktoken>" \
  "body~ <D:owner>multi-host</D:owner>" \
  -- -H "Depth: 0" --data-binary "$lockdiscovery"
B Check "PUT through B with the token" PUT /dav/l/f.txt 201 \
  -- -H "If: (<$token>)" --data-binary "written through B"
A Check "GET through A of what B wrote" GET /dav/l/f.txt 200 \
  "body= written through B"
B Check "UNLOCK through B of A's lock" UNLOCK /dav/l/f.txt 204 \
  -- -H "Lock-Token: <$token>"
A Check "PUT through A without a token after the UNLOCK" PUT /dav/l/f.txt \
  201 -- --data-binary "free again"

# --- Dead properties follow the file, not the device ------------------------

Mkdir p
printf 'props\n' >"$tree/p/f.txt" && chown "$serve_uid" "$tree/p/f.txt"
A Check "PROPPATCH through A" PROPPATCH /dav/p/f.txt 207 \
  "body~ HTTP/1.1 200 OK" -- --data-binary "$(PropSet blue)"
B Check "PROPFIND through B sees A's property" PROPFIND /dav/p/f.txt 207 \
  "body~ >blue</" "body~ HTTP/1.1 200 OK" \
  -- -H "Depth: 0" --data-binary "$propfind_color"
B Check "MOVE through B" MOVE /dav/p/f.txt 201 \
  -- -H "Destination: http://127.0.0.1:$pb/dav/p/g.txt"
A Check "PROPFIND through A at the new path sees the property" PROPFIND \
  /dav/p/g.txt 207 "body~ >blue</" "body~ HTTP/1.1 200 OK" \
  -- -H "Depth: 0" --data-binary "$propfind_color"
A Check "PROPFIND through A at the old path" PROPFIND /dav/p/f.txt 404 \
  -- -H "Depth: 0" --data-binary "$propfind_color"

# --- 24 LOCKs at once, half through each host --------------------------------

# LockRace N URL_PATH: N exclusive LOCKs of URL_PATH, the even ones through
# A, the odd ones through B, let go together: each says it is ready, and
# waits for the word (a file) that is given once all are. Each leaves its
# status in race/I.status and its header block in race/I.head.
LockRace() {
  local n=$1 path=$2 i ports=("$pa" "$pb") pids=() dir=$work/race
  rm -rf "$dir" && mkdir -p "$dir/ready" || return 1
  for ((i = 0; i < n; i++)); do
    (
      : >"$dir/ready/$i"
      for _ in $(seq 2000); do
        [[ -e $dir/go ]] && break
        sleep 0.005
      done
      curl -s --max-time 30 -o /dev/null -D "$dir/$i.head" \
        -w '%{http_code}' -X LOCK -H "Timeout: Second-600" \
        --data-binary "$lockinfo" \
        "http://127.0.0.1:${ports[i % 2]}$path" >"$dir/$i.status"
    ) &
    pids+=($!)
  done
  for _ in $(seq 2000); do
    (($(find "$dir/ready" -type f | wc -l) == n)) && break
    sleep 0.005
  done
  : >"$dir/go"
  wait "${pids[@]}"
}
Mkdir race
printf 'race\n' >"$tree/race/f.txt" && chown "$serve_uid" "$tree/race/f.txt"
LockRace 24 /dav/race/f.txt
statuses=$(cat "$work/race/"*.status | sort | uniq -c | sed 's/^ *//')
won=$(grep -l '^200$' "$work/race/"*.status)
problems=()
[[ $(wc -l <<<"$won" | tr -d ' ') == 1 && -n $won ]] ||
  problems+=("$(grep -c . <<<"$won") LOCKs won, want 1")
[[ $(grep -cv '^\(200\|423\)$' "$work/race/"*.status | awk -F: '{s += $2} END {print s}') == 0 ]] ||
  problems+=("a status other than 200 and 423")
Report "24 LOCKs at once through both: one 200, 23 423" "statuses (count status)" \
  "$statuses" ${problems[@]+"${problems[@]}"}
winner=
[[ -n $won ]] && winner=$(tr -d '\r' <"${won%.status}.head" |
  sed -n 's/^lock-token: <\(.*\)>$/\1/Ip' | head -n 1)
A Check "lockdiscovery after the race lists the winner's lock alone" \
  PROPFIND /dav/race/f.txt 207 "body~ <D:href>${winner:-none}</D:href>" \
  -- -H "Depth: 0" --data-binary "$lockdiscovery"
if [[ $(grep -o '<D:activelock[ >]' "$work/body" | wc -l) != 1 ]]; then
  Report "one active lock after the race" "body" "$(<"$work/body")" \
    "$(grep -o '<D:activelock[ >]' "$work/body" | wc -l) active locks"
else
  Report "one active lock after the race" "" ""
fi
B Check "UNLOCK of the winner's lock through B" UNLOCK /dav/race/f.txt 204 \
  -- -H "Lock-Token: <${winner:-none}>"

# --- A request that dies holding a lock ---------------------------------------

# FolvaneChild PID: the folvane processes that the lighttpd PID started
# (its CGI requests), from /proc.
FolvaneChild() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ $(cat "/proc/$child/comm" 2>/dev/null) == folvane ]] && echo "$child"
  done
}

# KilledHolder: a PUT through A with a lock's token, whose body takes long,
# is caught holding the lock: its CGI process is stopped (SIGSTOP) and let
# run a few milliseconds at a time until the database shows its hold. The
# hold keeps an UNLOCK through B off; killed (SIGKILL), the process takes
# its session with it, and the UNLOCK goes through.
KilledHolder() {
  Mkdir k
  A Check "LOCK through A for the slow PUT" LOCK /dav/k/big.bin 201 \
    -- -H "Timeout: Second-600" --data-binary "$lockinfo"
  local token holder='' holds=0 problems=() i
  token=$(Token)
  head -c $((256 << 20)) /dev/zero >"$work/big.bin"
  curl -s --max-time 60 -o /dev/null -T "$work/big.bin" \
    -H "If: (<$token>)" "http://127.0.0.1:$pa/dav/k/big.bin" &
  put_pid=$!
  # lighttpd reads the whole body before it starts the CGI.
  for _ in $(seq 600); do
    holder=$(FolvaneChild "$a_pid" | head -n 1)
    [[ -n $holder ]] && break
    sleep 0.05
  done
  if [[ -z $holder ]]; then
    Report "the PUT's CGI process is found" "lighttpd's children" \
      "$(ps -o pid,ppid,cmd --ppid "$a_pid")" "no folvane below $a_pid"
    return
  fi
  kill -STOP "$holder"
  for i in $(seq 200); do
    holds=$(PgQuery "SELECT count(*) FROM folvane_holds
      WHERE encode(token, 'escape') = '$token'") || holds=0
    ((holds > 0)) && break
    kill -CONT "$holder"
    sleep 0.005
    kill -STOP "$holder"
  done
  if ((holds == 0)); then
    kill -KILL "$holder"
    Report "the PUT's CGI process holds the lock" "its state" \
      "$(head -n 3 "/proc/$holder/status" 2>&1)" \
      "no hold in the database after 200 steps"
    return
  fi
  B Check "UNLOCK through B while A's PUT holds the lock" UNLOCK \
    /dav/k/big.bin 423 -- -H "Lock-Token: <$token>"
  kill -KILL "$holder"
  for _ in $(seq 100); do
    [[ -d /proc/$holder ]] || break
    sleep 0.05
  done
  wait "$put_pid" 2>/dev/null
  put_pid=
  B Check "UNLOCK through B after the holder was killed" UNLOCK \
    /dav/k/big.bin 204 -- -H "Lock-Token: <$token>"
  rm -f "$work/big.bin"
}
KilledHolder

# --- The database goes down, and comes back ---------------------------------

# Snapshot: the tree's files with their sizes, times and contents' sums,
# and (with the database up) its rows; what an outage must leave alone.
TreeSnapshot() {
  (cd "$tree" && find . -printf '%p %y %s %T@\n' | LC_ALL=C sort &&
    find . -type f -exec md5sum {} + | LC_ALL=C sort -k 2)
}
DbSnapshot() {
  PgQuery "SELECT encode(token, 'escape'), encode(root, 'escape'), shared,
    duration_ns, expiry_ns FROM folvane_locks ORDER BY 1;
    SELECT encode(path, 'escape'), encode(local, 'escape'),
    encode(element, 'escape') FROM folvane_dead_props ORDER BY 1, 2"
}

Outage() {
  Mkdir o
  printf 'before\n' >"$tree/o/f.txt" && chown "$serve_uid" "$tree/o/f.txt"
  A Check "before the outage: LOCK through A" LOCK /dav/o/f.txt 200 \
    -- -H "Timeout: Second-600" --data-binary "$lockinfo"
  local token
  token=$(Token)
  B Check "before the outage: PROPPATCH through B" PROPPATCH /dav/o/f.txt \
    207 "body~ HTTP/1.1 200 OK" -- -H "If: (<$token>)" \
    --data-binary "$(PropSet before)"
  local tree_before db_before
  tree_before=$(TreeSnapshot)
  db_before=$(DbSnapshot)
  StopPostgres
  local f
  for f in A B; do
    $f Check "database down: LOCK through $f" LOCK /dav/o/new-$f.txt 503 \
      -- --data-binary "$lockinfo"
    $f Check "database down: PROPPATCH through $f" PROPPATCH /dav/o/f.txt 503 \
      -- -H "If: (<$token>)" --data-binary "$(PropSet during)"
    $f Check "database down: PUT with If through $f" PUT /dav/o/f.txt 503 \
      -- -H "If: (<$token>)" --data-binary "during"
    $f Check "database down: GET through $f needs no database" GET \
      /dav/o/f.txt 200 "body= before"
  done
  if [[ $(TreeSnapshot) == "$tree_before" ]]; then
    Report "database down: the tree is as it was" "" ""
  else
    Report "database down: the tree is as it was" "differences" \
      "$(diff <(echo "$tree_before") <(TreeSnapshot))" "the tree changed"
  fi
  if ! RunPostgres; then
    Report "PostgreSQL starts again" "why" "$pg_reason" "it did not"
    return
  fi
  local db_after
  db_after=$(DbSnapshot)
  if [[ $db_after == "$db_before" ]]; then
    Report "database back: its rows are as they were" "" ""
  else
    Report "database back: its rows are as they were" "differences" \
      "$(diff <(echo "$db_before") <(echo "$db_after"))" "the rows changed"
  fi
  B Check "database back: B still sees the lock" PROPFIND /dav/o/f.txt 207 \
    "body~ <D:href>$token</D:href>" \
    -- -H "Depth: 0" --data-binary "$lockdiscovery"
  A Check "database back: A still sees the property" PROPFIND /dav/o/f.txt \
    207 "body~ >before</" -- -H "Depth: 0" --data-binary "$propfind_color"
  A Check "database back: PUT without the token through A" PUT /dav/o/f.txt \
    423 -- --data-binary "no token"
  # More requests than B has workers, so that every worker, each of whose
  # connections the outage ended, serves one.
  local i statuses=() status
  for i in $(seq 8); do
    status=$(curl -s -o /dev/null --max-time 10 -w '%{http_code}' \
      -X PROPPATCH -H "If: (<$token>)" --data-binary "$(PropSet "after$i")" \
      "http://127.0.0.1:$pb/dav/o/f.txt")
    statuses+=("$status")
  done
  if [[ " ${statuses[*]} " == *" "[^2]* ]]; then
    Report "database back: 8 PROPPATCHes through B succeed" "statuses" \
      "${statuses[*]}" "not all 207"
  else
    Report "database back: 8 PROPPATCHes through B succeed" "" ""
  fi
  B Check "database back: PUT with the token through B" PUT /dav/o/f.txt 201 \
    -- -H "If: (<$token>)" --data-binary "after"
  A Check "database back: UNLOCK through A" UNLOCK /dav/o/f.txt 204 \
    -- -H "Lock-Token: <$token>"
  A Check "database back: LOCK through A" LOCK /dav/o/new-A.txt 201 \
    -- --data-binary "$lockinfo"
}
Outage

# --- litmus against PostgreSQL ------------------------------------------------

# Every suite through each front-end against the list for a state
# database, which lists nothing: shared locks and dead properties are
# kept, so every test passes.
for suite in basic copymove props locks http; do
  A LitmusCheck "$suite" "$repo/tests/e2e/litmus_expected_statedb.txt" \
    "A, CGI"
  B LitmusCheck "$suite" "$repo/tests/e2e/litmus_expected_statedb.txt" \
    "B, FastCGI"
done

# ---------------------------------------------------------------------------

# The outage's failure lines are expected here; anything else is to read.
if [[ -s $work/runtime-a/breakage.log ]]; then
  echo "multi-host: folvane wrote on standard error through A:"
  sed 's/^/       /' "$work/runtime-a/breakage.log" | head -n 30
fi
if grep -q 'FastCGI-stderr' "$work/runtime-b/error.log" 2>/dev/null; then
  echo "multi-host: folvane wrote on its STDERR stream through B:"
  grep 'FastCGI-stderr' "$work/runtime-b/error.log" | head -n 30 |
    sed 's/^/       /'
fi
echo "multi-host: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
