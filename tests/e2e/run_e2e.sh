#!/usr/bin/env bash
# End-to-end tests: folvane behind a web server (lighttpd, Apache httpd or
# nginx with fcgiwrap), each configured with the package's snippet, driven
# by curl, cadaver and litmus over loopback. Started by root, every server
# runs folvane as an unprivileged user, as the serve command does.
#
#   tests/e2e/run_e2e.sh [SERVER] FOLVANE_BINARY
#
# SERVER is lighttpd (the default), apache or nginx, with folvane as a CGI
# program, or a FastCGI deployment: lighttpd-fastcgi (lighttpd's
# mod_fastcgi starts the workers), nginx-fastcgi and apache-fastcgi
# (folvane's own workers on a socket, started by spawn-fcgi as
# folvane.service would run them), or apache-fcgid (mod_fcgid starts the
# workers). The FastCGI deployments also run the cases of the state
# database, and kill a worker to see it replaced. Prints one line per case and closes with
# "e2e: N passed, N failed, N skipped" (a case skips while what it needs is
# not served yet); exits non-zero when a case failed or the server could
# not be started. The server is stopped by its PID on every way out.
#
# A case is one call of Check (see e2e_lib.sh); the session that every
# server runs is in session.sh; new cases go at the end.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
source "$repo/tests/e2e/e2e_lib.sh"
source "$repo/tests/e2e/session.sh"

server=lighttpd
if (($# == 2)); then
  server=$1
  shift
fi
if (($# != 1)) || [[ ! -x $1 ]] ||
    [[ " ${server_names[*]} " != *" $server "* ]]; then
  echo "usage: $0 [$(IFS='|'; echo "${server_names[*]}")] FOLVANE_BINARY" \
    "(an executable)" >&2
  exit 2
fi
binary=$(AbsolutePath "$1")
# The web server alone, whatever runs folvane behind it: what it refuses
# or changes by its own design is the same in every deployment.
web=${server%%-*}

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-e2e.XXXXXX")
server_pid='' helper_pid=''
Cleanup() {
  mountpoint -q "$work/davfs-mnt" 2>/dev/null && umount "$work/davfs-mnt"
  StopServer
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
runtime=$work/runtime
mkdir -p "$tree" "$runtime"
printf 'hello, world\n' >"$tree/hello.txt"
mkdir "$tree/docs"

# Started as root, the server runs folvane as serve_user: the tree is given
# to that user, and the work directory (mktemp's is 0700) opened for it to
# reach.
serve_user=$(ServeUser "$tree")
if [[ -n $serve_user ]]; then
  chown -R "$serve_user:$(id -gn "$serve_user")" "$tree" &&
    chmod 0755 "$work" || exit 1
fi
# The uid folvane must run as: serve_user's when the tests were started by
# root, otherwise the tester's own.
if [[ -n $serve_user ]]; then
  serve_uid=$(id -u "$serve_user")
else
  serve_uid=$(id -u)
fi

# Starts the server on a free loopback port; sets port and server_pid. A
# port that someone takes meanwhile makes the server exit at once, so
# another is tried.
StartServer() {
  for _ in $(seq 20); do
    port=$(FreePort) || break
    StartServerOf "$server" "$binary" "$tree" "$port" "$runtime" && return 0
  done
  echo "e2e: $server did not start; its output:" >&2
  cat "$runtime/stdout.log" "$runtime/error.log" >&2 2>/dev/null
  return 1
}

passed=0
failed=0
skipped=0

if ! StartServer; then
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
echo "e2e: $server on 127.0.0.1:$port, tree $tree"

# --- Cases ------------------------------------------------------------------

Check "OPTIONS on the root collection" OPTIONS /dav/ 200 \
  "Allow~ PROPFIND" "Dav: 1, 2" "Ms-Author-Via: DAV"
Check "OPTIONS on the prefix without its slash" OPTIONS /dav 200 \
  "Allow~ PROPFIND" "Dav: 1, 2"
Check "GET of a file" GET /dav/hello.txt 200 "body= hello, world"
Check "a range of a file" GET /dav/hello.txt 206 "Content-Range: bytes 0-4/13" \
  "body= hello" -- -H "Range: bytes=0-4"
# Ranges that add up to more than the file get the whole file from folvane;
# lighttpd, left to apply ranges itself, would cut that 200 into a 206.
Check "ranges larger than the file" GET /dav/hello.txt 200 \
  "!Content-Range" "body= hello, world" -- -H "Range: bytes=0-9,0-9"
# lighttpd routes by the normalized path; folvane reads the raw REQUEST_URI
# and must clean it the same way.
Check "dot segments in the request target" GET /dav/docs/../hello.txt 200 \
  "body= hello, world"
Check "GET outside the prefix" GET /elsewhere/hello.txt 404
Check "a path that only starts like the prefix" GET /davx/hello.txt 404
Check "HEAD of a file" HEAD /dav/hello.txt 200 "$(LengthIs 13)"
Check "PROPFIND of the root, depth 1" PROPFIND /dav/ 207 \
  "body~ <D:href>/dav/hello.txt</D:href>" "body~ <D:href>/dav/docs/</D:href>" \
  -- -H "Depth: 1"


# A real client: cadaver lists the collection and fetches a file.
CadaverCheck "cadaver lists the root collection" "ls" \
  "Listing collection \`/dav/': succeeded." "hello.txt" "Coll:   docs"
CadaverCheck "cadaver fetches a file" "get hello.txt $work/fetched.txt" \
  "succeeded." "file:$work/fetched.txt hello, world"

# PUT stores a body whole; a partial update or a failed precondition
# leaves the file as it was.
Check "PUT of a new file" PUT /dav/docs/put.txt 201 'Etag~ "' "body= Created" \
  -- --data-binary "stored by PUT"
Check "GET of the file PUT stored" GET /dav/docs/put.txt 200 \
  "body= stored by PUT"
Check "PUT with Content-Range" PUT /dav/docs/put.txt 400 \
  -- -H "Content-Range: bytes 0-1/13" --data-binary "xx"
Check "PUT create-only over an existing file" PUT /dav/docs/put.txt 412 \
  -- -H "If-None-Match: *" --data-binary "other"
Check "GET after the refused PUTs" GET /dav/docs/put.txt 200 \
  "body= stored by PUT"
printf 'uploaded by cadaver\n' >"$work/upload.txt"
CadaverCheck "cadaver puts a file" "put $work/upload.txt uploaded.txt" \
  "succeeded." "file:$tree/uploaded.txt uploaded by cadaver"

# PROPPATCH refuses every property and leaves the file as it was.
Check "PROPPATCH of a foreign property on a file" PROPPATCH /dav/hello.txt 207 \
  "Content-Type: text/xml; charset=utf-8" \
  "body~ <D:href>/dav/hello.txt</D:href><D:propstat><D:prop><a xmlns=\"urn:e2e\"></a></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>" \
  -- --data-binary '<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:e2e">v</a></prop></set></propertyupdate>'
Check "PROPPATCH of a live property on a collection" PROPPATCH /dav/docs/ 207 \
  "body~ <D:href>/dav/docs/</D:href><D:propstat><D:prop><D:getetag></D:getetag></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property" \
  -- --data-binary '<propertyupdate xmlns="DAV:"><remove><prop><getetag/></prop></remove></propertyupdate>'
Check "PROPPATCH of a foreign property on a collection" PROPPATCH /dav/docs 500 \
  -- --data-binary '<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:e2e"/></prop></set></propertyupdate>'
Check "PROPPATCH with a lock token of no lock" PROPPATCH /dav/hello.txt 412 \
  -- -H "If: (<opaquelocktoken:x>)" --data-binary '<propertyupdate xmlns="DAV:"/>'
Check "the file after PROPPATCH" GET /dav/hello.txt 200 "body= hello, world"

# COPY and MOVE, on files made here so that the cases above stay as they were.
mkdir -p "$tree/cm/dir"
printf 'copy me\n' >"$tree/cm/src.txt"
printf 'inner\n' >"$tree/cm/dir/inner.txt"
# Made by the tester, so handed to the user folvane runs as.
if [[ -n $serve_user ]]; then
  chown -R "$serve_user:$(id -gn "$serve_user")" "$tree/cm"
fi
here="http://127.0.0.1:$port/dav"
Check "COPY of a file" COPY /dav/cm/src.txt 201 "body= Created" \
  -- -H "Destination: $here/cm/copy.txt"
Check "the copy holds the content" GET /dav/cm/copy.txt 200 "body= copy me"
Check "COPY onto the copy replaces it" COPY /dav/cm/src.txt 204 "body= " \
  -- -H "Destination: $here/cm/copy.txt"
Check "COPY without overwrite onto a file" COPY /dav/cm/src.txt 412 \
  -- -H "Destination: $here/cm/copy.txt" -H "Overwrite: F"
Check "COPY to another server" COPY /dav/cm/src.txt 502 \
  -- -H "Destination: http://elsewhere.example/dav/cm/x"
Check "COPY of a collection at depth 1" COPY /dav/cm/dir 400 \
  -- -H "Destination: $here/cm/dir1" -H "Depth: 1"
Check "MOVE of a collection to a bare path" MOVE /dav/cm/dir 201 \
  -- -H "Destination: /dav/cm/moved"
Check "the moved member" GET /dav/cm/moved/inner.txt 200 "body= inner"
Check "nothing left at the old place" GET /dav/cm/dir/inner.txt 404
Check "MOVE onto itself with a slash" MOVE /dav/cm/moved 423 \
  -- -H "Destination: $here/cm/moved/"
Check "MOVE with an If header" MOVE /dav/cm/moved 412 \
  -- -H "Destination: $here/cm/gone" -H "If: (<urn:uuid:x>)"
CadaverCheck "cadaver copies a file" "copy cm/src.txt cm/cadaver.txt" \
  "succeeded." "file:$tree/cm/cadaver.txt copy me"
CadaverCheck "cadaver moves a file" "move cm/cadaver.txt cm/moved/cadaver.txt" \
  "succeeded." "file:$tree/cm/moved/cadaver.txt copy me"

# Writing without PUT: collections made and removed, a link left as a link.
Check "MKCOL of a new collection" MKCOL /dav/made/ 201 "body= Created"
Check "MKCOL of an existing collection" MKCOL /dav/made/ 405
Check "MKCOL below a missing collection" MKCOL /dav/none/x/ 409
Check "MKCOL with a body" MKCOL /dav/withbody/ 415 -- --data-binary "<x/>"
mkdir -p "$tree/made/sub" "$work/outside"
printf 'keep\n' >"$work/outside/keep.txt"
ln -s "$work/outside" "$tree/made/sub/link"
if [[ -n $serve_user ]]; then
  chown -h -R "$serve_user:$(id -gn "$serve_user")" "$tree/made"
fi
Check "DELETE of a collection" DELETE /dav/made/ 204 "body= "
if [[ -e $tree/made || $(<"$work/outside/keep.txt") != keep ]]; then
  Report "DELETE removed the link, not its target" "tree" \
    "$(ls -lR "$tree" "$work/outside")" "made or outside/keep.txt is wrong"
else
  Report "DELETE removed the link, not its target" "tree" ""
fi
Check "DELETE of a missing path" DELETE /dav/made/ 404
Check "DELETE of the root" DELETE /dav/ 405
Check "DELETE with an If header naming no lock" DELETE /dav/hello.txt 412 \
  -- -H "If: (<urn:x>)"
CadaverCheck "cadaver makes and removes a collection" \
  "mkcol viacadaver
rmcol viacadaver" "Creating \`viacadaver': succeeded." \
  "Deleting collection \`viacadaver': succeeded."

# LOCK and UNLOCK. Each request has a lock table of its own, so the lock of
# one is unknown to the next.
lockinfo='<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>'
Check "LOCK of an unmapped URL creates an empty file" LOCK /dav/docs/locked.txt \
  201 "Content-Type: application/xml; charset=utf-8" "Lock-Token~ <" \
  "body~ <D:lockroot><D:href>/docs/locked.txt</D:href></D:lockroot>" \
  "body~ <D:owner><D:href>me</D:href></D:owner>" \
  -- -H "Timeout: Second-1800" -H "Depth: 0" --data-binary "$lockinfo"
Check "the file LOCK created" GET /dav/docs/locked.txt 200 "$(LengthIs 0)" "body= "
Check "LOCK of an existing file" LOCK /dav/hello.txt 200 \
  "body~ <D:timeout>Infinite</D:timeout>" -- --data-binary "$lockinfo"
Check "LOCK refresh of an earlier request's lock" LOCK /dav/hello.txt 412 \
  "!Lock-Token" -- -H "If: (<1>)"
Check "UNLOCK of an earlier request's lock" UNLOCK /dav/hello.txt 409 \
  -- -H "Lock-Token: <1>"

# --- Who folvane runs as ----------------------------------------------------

# CgiPids: the processes that start folvane, or are folvane: lighttpd
# itself, and its FastCGI workers; Apache's children and its CGI daemon (the
# parent alone keeps root, to hold the port), with mod_fcgid's workers below
# its process manager; fcgiwrap, or folvane's supervisor, and its children,
# and nginx's workers or Apache's children.
CgiPids() {
  case $server in
    lighttpd) echo "$server_pid" ;;
    lighttpd-fastcgi)
      echo "$server_pid"
      ps -o pid= --ppid "$server_pid"
      ;;
    apache) ps -o pid= --ppid "$server_pid" ;;
    apache-fcgid)
      local children
      children=$(ps -o pid= --ppid "$server_pid" | tr -d ' ' | paste -sd ,)
      echo "${children//,/ }"
      [[ -z $children ]] || ps -o pid= --ppid "$children"
      ;;
    nginx | nginx-fastcgi | apache-fastcgi)
      echo "$helper_pid"
      ps -o pid= --ppid "$helper_pid"
      ps -o pid= --ppid "$server_pid"
      ;;
  esac
}

# FolvaneWorkers: the PIDs of folvane's FastCGI workers: the processes
# named folvane below the web server or the helper, but for the helper
# itself (folvane's supervisor, when it is one).
FolvaneWorkers() {
  ps -e -o pid=,ppid=,comm= | awk -v roots="$server_pid ${helper_pid-}" \
    -v self="${helper_pid:-0}" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) root[r[i]] = 1
      for (p in parent) {
        if (name[p] != "folvane" || p == self) continue
        for (q = parent[p]; q > 1; q = parent[q]) {
          if (q in root) { print p; break }
        }
      }
    }' | sort -n
}

# CheckServerUser: every process that starts folvane has dropped to
# serve_uid for good: real, effective, saved and file-system uid alike.
CheckServerUser() {
  local name="$server runs folvane as uid $serve_uid${serve_user:+ ($serve_user)}"
  local pid uids problems=() evidence= count=0
  for pid in $(CgiPids); do
    count=$((count + 1))
    uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$pid/status")
    evidence+="$pid: $uids"$'\n'
    if [[ $uids != "$serve_uid $serve_uid $serve_uid $serve_uid" ]]; then
      problems+=("process $pid has uids '$uids'")
    fi
  done
  ((count > 0)) || problems+=("no process found")
  if ((EUID == 0 && serve_uid == 0)); then
    problems+=("started by root, it still runs as root")
  fi
  Report "$name" "uids (real, effective, saved, file system)" "$evidence" \
    ${problems[@]+"${problems[@]}"}
}

CheckServerUser
CheckCreatedFileOwner

# --- FastCGI workers --------------------------------------------------------

# WorkerCheck: a FastCGI deployment has folvane's workers running as
# serve_uid (four of them where lighttpd or folvane's supervisor keeps the
# number; mod_fcgid starts them as requests come); one killed is replaced
# by whoever keeps them (lighttpd, the supervisor, mod_fcgid), and requests
# go on being served meanwhile.
WorkerCheck() {
  local name="FastCGI workers run as uid $serve_uid" problems=() pid uids
  local workers=() evidence
  mapfile -t workers < <(FolvaneWorkers)
  evidence=$(ps -o pid,ppid,user,cmd -p "$(IFS=,; echo "${workers[*]:-0}")")
  if [[ $server == apache-fcgid ]]; then
    ((${#workers[@]} >= 1)) || problems+=("no worker found")
  elif ((${#workers[@]} != 4)); then
    problems+=("${#workers[@]} workers, want 4")
  fi
  for pid in ${workers[@]+"${workers[@]}"}; do
    uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$pid/status")
    [[ $uids == "$serve_uid $serve_uid $serve_uid $serve_uid" ]] ||
      problems+=("worker $pid has uids '$uids'")
  done
  Report "$name" "workers" "$evidence" ${problems[@]+"${problems[@]}"}
  ((${#workers[@]} > 0)) || return

  name="a killed worker is replaced, and requests go on"
  problems=()
  local victim=${workers[0]} statuses=() status now=()
  kill -KILL "$victim"
  for _ in $(seq 20); do
    status=$(curl -s -o /dev/null --max-time 10 -w '%{http_code}' \
      "http://127.0.0.1:$port/dav/hello.txt")
    statuses+=("$status")
  done
  [[ " ${statuses[*]} " != *" "[^2]* ]] ||
    problems+=("statuses after the kill: ${statuses[*]}")
  for _ in $(seq 100); do
    mapfile -t now < <(FolvaneWorkers)
    if [[ " ${now[*]} " != *" $victim "* ]] &&
        { [[ $server == apache-fcgid ]] || ((${#now[@]} == ${#workers[@]})); }; then
      break
    fi
    sleep 0.05
  done
  [[ " ${now[*]} " != *" $victim "* ]] || problems+=("worker $victim is still there")
  if [[ $server != apache-fcgid ]] && ((${#now[@]} != ${#workers[@]})); then
    problems+=("${#now[@]} workers after the kill, want ${#workers[@]}")
  fi
  Report "$name" "workers before: ${workers[*]}; after" "${now[*]}" \
    ${problems[@]+"${problems[@]}"}
}
if [[ $server == *-fastcgi || $server == apache-fcgid ]]; then
  WorkerCheck
fi

# --- The session every server runs, and what each refuses by design ---------

RunSession
ServerLimits
UploadLimits

# --- litmus -----------------------------------------------------------------

for suite in basic copymove props locks; do
  LitmusCheck "$suite"
done
# A warning is no failure to litmus: this one meant that DELETE /dav/x/#frag
# removed the collection x. lighttpd passes the "#" on in REQUEST_URI (what
# the others do with it has not been seen here).
if [[ $web == lighttpd && -f $work/litmus-basic/output ]]; then
  fragment_problems=()
  grep -q 'delete_fragment.*WARNING' "$work/litmus-basic/output" &&
    fragment_problems+=("litmus warns of delete_fragment")
  Report "litmus basic: a DELETE with a fragment removes nothing" \
    "litmus said" "$(sed 's/.*\r//' "$work/litmus-basic/output" |
      grep -A1 delete_fragment)" \
    ${fragment_problems[@]+"${fragment_problems[@]}"}
fi

# --- Hostile input through lighttpd ----------------------------------------

# The web server's own refusals differ from server to server (a request line
# too long, a NUL in a path), so these run through lighttpd alone, in both
# of its deployments.
if [[ $web == lighttpd ]]; then
# A sentinel beside the tree: no request may read or change it.
printf 'outside\n' >"$work/sentinel"
long_path=$(printf 'a/%.0s' $(seq 10000))
# lighttpd refuses a request line this long (and a NUL in a path) itself,
# before folvane runs; the process tests send both to folvane directly.
Check "10000 segments" GET "/dav/$long_path" 431
Check "3000 segments" GET "/dav/${long_path:0:6000}" 404
Check "dot-dots to the sentinel" GET "/dav/../../../../../../sentinel" 404
Check "encoded dot-dots to the sentinel" GET \
  "/dav/%2e%2e/%2e%2e/%2e%2e/%2e%2e/sentinel" 404
Check "a NUL in the path" GET "/dav/hello.txt%00.png" 400
Check "a Destination outside the prefix" COPY /dav/hello.txt 404 \
  -- -H "Destination: http://127.0.0.1:$port/sentinel"
Check "a Destination on another host" MOVE /dav/hello.txt 502 \
  -- -H "Destination: http://elsewhere.example/dav/x"
Check "an If tagged outside the prefix" PUT /dav/hello.txt 404 \
  -- -H "If: <http://127.0.0.1:$port/sentinel> (<urn:a>)" --data-binary x
Check "a Depth beyond 64 bits" PROPFIND /dav/ 400 \
  -- -H "Depth: 99999999999999999999"
Check "entities a billion laughs deep" PROPFIND /dav/ 400 -- --data-binary \
  '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><propfind xmlns="DAV:"><prop><x>&c;</x></prop></propfind>'
Check "an external entity" LOCK /dav/hello.txt 400 -- --data-binary \
  "<?xml version=\"1.0\"?><!DOCTYPE lockinfo [<!ENTITY x SYSTEM \"file://$work/sentinel\">]><lockinfo xmlns=\"DAV:\">&x;</lockinfo>"
Check "a negative Content-Length" PUT /dav/docs/neg.txt 400 \
  -- -H "Content-Length: -5" --data-binary x
# Replies known whole are framed by their length, whatever the timing.
FramingCheck "OPTIONS, 200 times: Content-Length: 0, never chunked" \
  OPTIONS /dav/ 200 0
FramingCheck "a status-only reply, 50 times: its length, never chunked" \
  GET /dav/missing 50 9
if [[ $(<"$work/sentinel") == outside && ! -e $tree/sentinel ]]; then
  Report "the sentinel outside the tree is untouched" "tree" ""
else
  Report "the sentinel outside the tree is untouched" "tree" \
    "$(ls -l "$work")" "the sentinel changed or was copied in"
fi
fi

# --- Locks that outlive a request -------------------------------------------

# The same tree served again with FOLVANE_STATE_DB set: the database lies
# outside the tree, in a directory of the CGI's user. The lighttpd
# configurations and the FastCGI deployments pass the variable on (in the
# snippet's list, or in the environment folvane.service would give), so
# only their runs have these cases.
StateDbCases() {
StopServer
server_pid=''
state=$work/state
mkdir -p "$state"
if [[ -n $serve_user ]]; then
  chown "$serve_user:$(id -gn "$serve_user")" "$state" || exit 1
fi
export FOLVANE_STATE_DB=$state/locks.db
if ! StartServer; then
  echo "e2e: $passed passed, $((failed + 1)) failed, $skipped skipped"
  exit 1
fi
echo "e2e: $server on 127.0.0.1:$port with the state database $FOLVANE_STATE_DB"

mkdir -p "$tree/sdb"
[[ -n $serve_user ]] && chown "$serve_user" "$tree/sdb"
lockinfo='<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>
<D:locktype><D:write/></D:locktype><D:owner>e2e</D:owner></D:lockinfo>'
Check "LOCK with the state database" LOCK /dav/sdb/f.txt 201 \
  "Lock-Token~ <" "body~ <D:timeout>Second-600</D:timeout>" \
  -- -H "Timeout: Second-600" --data-binary "$lockinfo"
token=$(sed -n 's/^lock-token: <\(.*\)>$/\1/Ip' "$work/head.lf")
Check "a PUT without the token is refused" PUT /dav/sdb/f.txt 423 \
  -- --data-binary "no token"
Check "a PUT with the token in If goes ahead" PUT /dav/sdb/f.txt 201 \
  -- -H "If: (<$token>)" --data-binary "with token"
Check "lockdiscovery shows the lock" PROPFIND /dav/sdb/f.txt 207 \
  "body~ <D:locktoken><D:href>$token</D:href></D:locktoken>" \
  "body~ <D:owner>e2e</D:owner>" \
  -- -H "Depth: 0" --data-binary '<?xml version="1.0"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>'
Check "UNLOCK of the lock" UNLOCK /dav/sdb/f.txt 204 \
  -- -H "Lock-Token: <$token>"
Check "a PUT without a token after UNLOCK" PUT /dav/sdb/f.txt 201 \
  -- --data-binary "unlocked"

# A FastCGI worker opens the database once and keeps it for the requests
# that follow.
if [[ $server == *-fastcgi || $server == apache-fcgid ]]; then
  holders=() problems=()
  for pid in $(FolvaneWorkers); do
    for fd in "/proc/$pid/fd/"*; do
      if [[ $(readlink "$fd" 2>/dev/null) == "$FOLVANE_STATE_DB" ]]; then
        holders+=("$pid")
        break
      fi
    done
  done
  ((${#holders[@]} > 0)) ||
    problems+=("no worker holds $FOLVANE_STATE_DB open")
  Report "a worker keeps the database open between requests" "workers" \
    "$(ps -o pid,ppid,user,cmd -p "$(FolvaneWorkers | paste -sd ,)")" \
    ${problems[@]+"${problems[@]}"}
fi

printf 'saved by cadaver\n' >"$work/cadaver-put.txt"
CadaverCheck "cadaver lock, put and unlock" \
  "lock sdb/c.txt
put $work/cadaver-put.txt sdb/c.txt
unlock sdb/c.txt" \
  "Locking \`sdb/c.txt': succeeded." "Unlocking \`sdb/c.txt': succeeded."
Check "the file cadaver saved under its lock" GET /dav/sdb/c.txt 200 \
  "body= saved by cadaver"
Check "no lock left after cadaver" PUT /dav/sdb/c.txt 201 \
  -- --data-binary "free"

# DavfsCheck: davfs2 with its default lock use (every write is LOCK, then
# PUT with the token, then UNLOCK) creates, edits and deletes files on a
# mount. davfs2 does not report a refused upload to the program; it moves
# its copy into lost+found, so the tree and lost+found are what is checked.
DavfsCheck() {
  local name="davfs2 with locks creates, edits and deletes files"
  if ! command -v mount.davfs >/dev/null; then
    Skip "$name" "davfs2 is not installed"
    return
  fi
  if [[ ! -c /dev/fuse ]] || ((EUID != 0)); then
    Skip "$name" "no FUSE device here, or not root to mount"
    return
  fi
  local mnt=$work/davfs-mnt cache=$work/davfs-cache problems=() out
  mkdir -p "$mnt" "$cache" && chmod 0777 "$cache"
  # buf_size 256: kernels of 6.x refuse every listing with the default.
  printf '%s
' "ask_auth 0" "use_locks 1" "delay_upload 0" "buf_size 256" \
    "cache_dir $cache" >"$work/davfs2.conf"
  if ! out=$(timeout 30 mount -t davfs \
    -o "conf=$work/davfs2.conf,uid=0,gid=0" \
    "http://127.0.0.1:$port/dav/sdb/" "$mnt" </dev/null 2>&1); then
    Report "$name" "mount said" "$out" "mount failed"
    return
  fi
  printf 'first\n' >"$mnt/new.txt"
  printf 'second\n' >>"$mnt/new.txt"
  printf 'gone\n' >"$mnt/gone.txt"
  rm -f "$mnt/gone.txt"
  timeout 60 umount "$mnt" || problems+=("umount failed")
  if [[ $(cat "$tree/sdb/new.txt" 2>/dev/null) != $'first\nsecond' ]]; then
    problems+=("the tree holds '$(cat "$tree/sdb/new.txt" 2>&1)'")
  fi
  [[ -e $tree/sdb/gone.txt ]] && problems+=("the deleted file is still there")
  local lost
  lost=$(find "$cache" -path '*lost+found/*' 2>/dev/null)
  [[ -n $lost ]] && problems+=("refused uploads in lost+found: $lost")
  Report "$name" "files in the tree" "$(ls -la "$tree/sdb")" \
    ${problems[@]+"${problems[@]}"}
}
DavfsCheck

# Only the tests that need shared locks, which the server refuses, may fail:
# tests/e2e/litmus_expected_statedb.txt.
LitmusCheck locks "$repo/tests/e2e/litmus_expected_statedb.txt" statedb
  # With the database the server keeps dead properties: every suite, props
  # among them, against the same list (which lists none of props).
  for suite in basic copymove props; do
    LitmusCheck "$suite" "$repo/tests/e2e/litmus_expected_statedb.txt" statedb
  done
}
if [[ $server == lighttpd || $server == *-fastcgi || $server == apache-fcgid ]]; then
  StateDbCases || exit 1
fi


# ---------------------------------------------------------------------------

# Stopping leaves nothing running: the server, and every process that
# started folvane for it (fcgiwrap's preforked children once outlived it).
mapfile -t started < <({ echo "$server_pid"; CgiPids; } | tr -d ' ')
StopServer
left=()
for _ in $(seq 40); do
  left=()
  for pid in "${started[@]}"; do
    [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null || left+=("$pid")
  done
  ((${#left[@]} == 0)) && break
  sleep 0.05
done
Report "$server and its CGI runners stop" "still running" \
  "$(IFS=,; ps -o pid,ppid,cmd -p "${left[*]:-0}" 2>&1)" \
  ${left[@]+"still running: ${left[*]}"}

if [[ -s $runtime/breakage.log ]]; then
  echo "e2e: folvane wrote on standard error:"
  sed 's/^/       /' "$runtime/breakage.log"
fi
echo "e2e: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
