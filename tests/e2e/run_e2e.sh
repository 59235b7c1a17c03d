#!/usr/bin/env bash
# End-to-end tests: folvane behind lighttpd with the serve command's
# configuration, driven by curl, cadaver and litmus over loopback. Started
# by root, lighttpd runs folvane as an unprivileged user, as the serve
# command does.
#
#   tests/e2e/run_e2e.sh FOLVANE_BINARY
#
# Prints one line per case and closes with "e2e: N passed, N failed, N
# skipped" (a case skips while what it needs is not served yet); exits
# non-zero when a case failed or lighttpd could not be started. lighttpd is
# stopped by its PID on every way out.
#
# A case is one call of Check (see below); new cases go at the end.
set -uo pipefail

if (($# != 1)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable)" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
binary=$(AbsolutePath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-e2e.XXXXXX")
server_pid=
Cleanup() {
  StopPid "$server_pid"
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
runtime=$work/runtime
mkdir -p "$tree" "$runtime"
printf 'hello, world\n' >"$tree/hello.txt"
mkdir "$tree/docs"

# Started as root, lighttpd runs folvane as serve_user: the tree is given to
# that user, and the work directory (mktemp's is 0700) opened for it to reach.
serve_user=$(ServeUser "$tree")
if [[ -n $serve_user ]]; then
  chown -R "$serve_user:$(id -gn "$serve_user")" "$tree" &&
    chmod 0755 "$work" || exit 1
fi

# Starts lighttpd on a free loopback port; sets port and server_pid. A port
# that someone takes meanwhile makes lighttpd exit at once, so another is
# tried.
StartServer() {
  for _ in $(seq 20); do
    port=$(FreePort) || break
    StartLighttpd "$binary" "$tree" "$port" "$runtime" && return 0
  done
  echo "e2e: lighttpd did not start; its output:" >&2
  cat "$runtime/stdout.log" "$runtime/error.log" >&2 2>/dev/null
  return 1
}

passed=0
failed=0
skipped=0

# Report NAME WHAT EVIDENCE [PROBLEM...]: counts the case, and for a failed
# one prints its problems and the evidence (what WHAT names) to look at.
Report() {
  local name=$1 what=$2 evidence=$3
  shift 3
  if (($# == 0)); then
    passed=$((passed + 1))
    echo "ok   $name"
    return
  fi
  failed=$((failed + 1))
  echo "FAIL $name"
  local p
  for p in "$@"; do
    echo "       $p"
  done
  echo "       --- $what:"
  sed 's/^/       /' <<<"$evidence"
}

# Check NAME METHOD PATH STATUS [EXPECTATION...] [-- CURL_ARG...]
#
# Sends METHOD to PATH (taken as is: no dot-segment removal by curl) and
# checks the status code and every expectation:
#   "Name: value"    a header field Name (any case) whose value is exactly value
#   "Name~ part"     a header field Name whose value contains part
#   "!Name"          no header field Name
#   "body= text"     the body is exactly text (trailing line feeds aside)
#   "body~ text"     the body contains text
# Arguments after -- go to curl as they are (request headers, a body).
Check() {
  local name=$1 method=$2 path=$3 want_status=$4
  shift 4
  local expectations=() curl_args=()
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      curl_args=("$@")
      break
    fi
    expectations+=("$1")
    shift
  done

  local head=$work/head body=$work/body status problems=()
  # curl waits for a body after -X HEAD; --head tells it there is none (and
  # would write the header block as the body, so a HEAD has no body to see).
  local method_args=(-X "$method" -o "$body")
  [[ $method == HEAD ]] && method_args=(--head -o /dev/null)
  : >"$head"
  : >"$body"
  status=$(curl -s --path-as-is --max-time 10 "${method_args[@]}" \
    -D "$head" -w '%{http_code}' \
    ${curl_args[@]+"${curl_args[@]}"} "http://127.0.0.1:$port$path")
  tr -d '\r' <"$head" >"$head.lf"
  if [[ $status != "$want_status" ]]; then
    problems+=("status $status, want $want_status")
  fi

  local e field value got
  for e in ${expectations[@]+"${expectations[@]}"}; do
    case $e in
      "body= "*)
        if [[ $(<"$body") != "${e#body= }" ]]; then
          problems+=("body is '$(head -c 200 "$body")', want '${e#body= }'")
        fi
        ;;
      "body~ "*)
        if ! grep -qF -- "${e#body~ }" "$body"; then
          problems+=("body lacks '${e#body~ }'")
        fi
        ;;
      "!"*)
        if grep -qi "^${e#!}:" "$head.lf"; then
          problems+=("unexpected header field ${e#!}")
        fi
        ;;
      *)
        if [[ $e =~ ^([A-Za-z0-9-]+)(:|~)\ (.*)$ ]]; then
          field=${BASH_REMATCH[1]} value=${BASH_REMATCH[3]}
          if ! grep -qi "^$field:" "$head.lf"; then
            problems+=("no header field $field")
            continue
          fi
          got=$(grep -i "^$field:" "$head.lf" | head -n 1 |
            sed 's/^[^:]*: *//')
          if [[ ${BASH_REMATCH[2]} == : && $got != "$value" ]]; then
            problems+=("$field is '$got', want '$value'")
          elif [[ ${BASH_REMATCH[2]} == "~" && $got != *"$value"* ]]; then
            problems+=("$field is '$got', want it to contain '$value'")
          fi
        else
          problems+=("bad expectation '$e'")
        fi
        ;;
    esac
  done

  Report "$name" "reply header" "$(<"$head.lf")" \
    ${problems[@]+"${problems[@]}"}
}

# CadaverCheck NAME COMMANDS EXPECTATION...
#
# Runs cadaver on the collection /dav/ with COMMANDS (lines, as typed at its
# prompt) and checks that its output contains every EXPECTATION. "file:PATH
# text" instead checks that the local file PATH holds exactly text.
CadaverCheck() {
  local name=$1 commands=$2
  shift 2
  local out problems=() e
  out=$(printf '%s\nquit\n' "$commands" |
    timeout 20 cadaver "http://127.0.0.1:$port/dav/" 2>&1)
  for e in "$@"; do
    if [[ $e == file:* ]]; then
      local path=${e#file:}
      local text=${path#* }
      path=${path%% *}
      if [[ ! -f $path || $(<"$path") != "$text" ]]; then
        problems+=("$path does not hold '$text'")
      fi
    elif [[ $out != *"$e"* ]]; then
      problems+=("output lacks '$e'")
    fi
  done
  Report "$name" "cadaver said" "$out" ${problems[@]+"${problems[@]}"}
}

if ! StartServer; then
  echo "e2e: 0 passed, 1 failed"
  exit 1
fi
echo "e2e: lighttpd on 127.0.0.1:$port, tree $tree"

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
Check "HEAD of a file" HEAD /dav/hello.txt 200 "Content-Length: 13"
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
Check "the file LOCK created" GET /dav/docs/locked.txt 200 "Content-Length: 0"
Check "LOCK of an existing file" LOCK /dav/hello.txt 200 \
  "body~ <D:timeout>Infinite</D:timeout>" -- --data-binary "$lockinfo"
Check "LOCK refresh of an earlier request's lock" LOCK /dav/hello.txt 412 \
  "!Lock-Token" -- -H "If: (<1>)"
Check "UNLOCK of an earlier request's lock" UNLOCK /dav/hello.txt 409 \
  -- -H "Lock-Token: <1>"

# --- Who folvane runs as ----------------------------------------------------

# The uid folvane must run as: serve_user's when the tests were started by
# root, otherwise the tester's own.
if [[ -n $serve_user ]]; then
  serve_uid=$(id -u "$serve_user")
else
  serve_uid=$(id -u)
fi

# Skip NAME REASON: counts a case that cannot run yet.
Skip() {
  skipped=$((skipped + 1))
  echo "skip $1 ($2)"
}

# CheckServerUser: lighttpd (and so every CGI it starts) has dropped to
# serve_uid for good: real, effective, saved and file-system uid alike.
CheckServerUser() {
  local name="lighttpd runs as uid $serve_uid${serve_user:+ ($serve_user)}"
  local uids problems=()
  uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$server_pid/status")
  if [[ $uids != "$serve_uid $serve_uid $serve_uid $serve_uid" ]]; then
    problems+=("uids are '$uids'")
  fi
  if ((EUID == 0 && serve_uid == 0)); then
    problems+=("started by root, it still runs as root")
  fi
  Report "$name" "process status" "$(grep -E '^(Uid|Gid):' \
    "/proc/$server_pid/status")" ${problems[@]+"${problems[@]}"}
}

# CheckCreatedFileOwner: a file that folvane creates belongs to serve_uid,
# never to root. Skipped for as long as PUT is not served (400).
CheckCreatedFileOwner() {
  local name="a created file belongs to uid $serve_uid" status problems=()
  status=$(curl -s --max-time 10 -o "$work/body" -w '%{http_code}' \
    -X PUT --data-binary 'owned' "http://127.0.0.1:$port/dav/owned.txt")
  if [[ $status == 400 ]]; then
    Skip "$name" "PUT is answered with 400"
    return
  fi
  local owner
  owner=$(stat -c %u "$tree/owned.txt" 2>/dev/null) || owner=none
  [[ $status == 201 ]] || problems+=("PUT status $status, want 201")
  [[ $owner == "$serve_uid" ]] || problems+=("owner is $owner")
  [[ $owner != 0 ]] || problems+=("the file belongs to root")
  Report "$name" "reply body" "$(head -c 500 "$work/body")" \
    ${problems[@]+"${problems[@]}"}
  rm -f "$tree/owned.txt"
}

CheckServerUser
CheckCreatedFileOwner

# --- litmus -----------------------------------------------------------------

# LitmusFailures OUTPUT: prints "suite test-name" for every test that litmus
# reported as failed in OUTPUT, and "suite !unfinished" for a suite without
# its summary line (a crash or the time bound). litmus rewrites each line
# after a carriage return; only the last form counts. A test with warnings
# gets its verdict on a continuation line of dots.
LitmusFailures() {
  awk '
    { sub(/.*\r/, "") }
    /^-> running `/ {
      suite = $3; gsub(/[^a-z0-9_]/, "", suite); started[suite] = 1
    }
    /^<- summary for `/ { s = $4; gsub(/[^a-z0-9_]/, "", s); done[s] = 1 }
    /^ *[0-9]+\. [^ ]/ { test = $2; sub(/\.+$/, "", test) }
    /\.\.\.\. FAIL/ { print suite, test }
    END { for (s in started) if (!(s in done)) print s, "!unfinished" }
  ' "$1"
}

# LitmusCheck SUITE: runs one litmus suite against /dav/ (at most 60 s) and
# passes when the tests that fail are exactly those tests/e2e/
# litmus_expected.txt lists for SUITE: a new failure and a test that passes
# against the list both fail the case, so the list keeps up with the code.
LitmusCheck() {
  local suite=$1 name="litmus $1"
  if ! command -v litmus >/dev/null; then
    Skip "$name" "litmus is not installed"
    return
  fi
  local dir=$work/litmus-$suite status=0
  mkdir -p "$dir"
  # litmus writes its request trace (debug.log) into the working directory.
  (cd "$dir" && TESTS=$suite timeout -k 5 60 litmus \
    "http://127.0.0.1:$port/dav/" >"$dir/output" 2>&1) || status=$?
  local expected got problems=() line
  expected=$(grep -E "^$suite " "$repo/tests/e2e/litmus_expected.txt" |
    LC_ALL=C sort)
  got=$(LitmusFailures "$dir/output" | LC_ALL=C sort)
  ((status != 124 && status != 137)) || problems+=("timed out after 60 s")
  while IFS= read -r line; do
    [[ -n $line ]] && problems+=("fails, not listed: $line")
  done < <(LC_ALL=C comm -13 <(echo "$expected") <(echo "$got"))
  while IFS= read -r line; do
    [[ -n $line ]] && problems+=("listed, but did not fail: $line")
  done < <(LC_ALL=C comm -23 <(echo "$expected") <(echo "$got"))
  Report "$name" "litmus said" \
    "$(sed 's/.*\r//' "$dir/output" | grep -v ' pass$' | head -n 60)" \
    ${problems[@]+"${problems[@]}"}
}

for suite in basic copymove props locks; do
  LitmusCheck "$suite"
done

# --- Hostile input through lighttpd ----------------------------------------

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
if [[ $(<"$work/sentinel") == outside && ! -e $tree/sentinel ]]; then
  Report "the sentinel outside the tree is untouched" "tree" ""
else
  Report "the sentinel outside the tree is untouched" "tree" \
    "$(ls -l "$work")" "the sentinel changed or was copied in"
fi
# ---------------------------------------------------------------------------

if [[ -s $runtime/breakage.log ]]; then
  echo "e2e: folvane wrote on standard error:"
  sed 's/^/       /' "$runtime/breakage.log"
fi
echo "e2e: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
