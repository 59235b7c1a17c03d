#!/usr/bin/env bash
# End-to-end tests: folvane behind lighttpd with the serve command's
# configuration, driven by curl over loopback.
#
#   tests/e2e/run_e2e.sh FOLVANE_BINARY
#
# Prints one line per case and closes with "e2e: N passed, N failed"; exits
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

# ---------------------------------------------------------------------------

if [[ -s $runtime/breakage.log ]]; then
  echo "e2e: folvane wrote on standard error:"
  sed 's/^/       /' "$runtime/breakage.log"
fi
echo "e2e: $passed passed, $failed failed"
((failed == 0))
