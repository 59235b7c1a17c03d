# shellcheck shell=bash
# Sourced by the end-to-end runners: counting and reporting cases, and the
# checks that drive curl, cadaver and litmus against the web server on
# 127.0.0.1:$port. The runner sets repo, work (a scratch directory), port,
# tree, serve_uid and the counters passed, failed and skipped.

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
      "") ;; # an expectation that does not apply here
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

# FramingCheck NAME METHOD PATH COUNT LENGTH: sends METHOD to PATH COUNT
# times over one connection and checks that every reply is framed by
# "Content-Length: LENGTH" and none is chunked. A CGI reply without a
# length is framed by the web server as it finds it: lighttpd sends it
# chunked when it reads the header block before the CGI's end, and some
# clients fail on an empty chunked reply; so one request proves little.
FramingCheck() {
  local name=$1 method=$2 path=$3 count=$4 length=$5
  local head=$work/framing urls=() i problems=()
  for ((i = 0; i < count; i++)); do
    urls+=("http://127.0.0.1:$port$path")
  done
  : >"$head"
  curl -s --path-as-is --max-time 60 -X "$method" -D "$head" \
    "${urls[@]}" >/dev/null
  tr -d '\r' <"$head" >"$head.lf"
  local replies framed chunked
  replies=$(grep -c '^HTTP/' "$head.lf")
  framed=$(grep -ci "^content-length: $length\$" "$head.lf")
  chunked=$(grep -ci '^transfer-encoding:' "$head.lf")
  ((replies == count)) || problems+=("$replies replies, want $count")
  ((framed == count)) ||
    problems+=("$framed replies with Content-Length: $length, want $count")
  ((chunked == 0)) || problems+=("$chunked replies with a Transfer-Encoding")
  Report "$name" "first reply header" "$(sed '/^$/q' "$head.lf")" \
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

# Skip NAME REASON: counts a case that cannot run yet.
Skip() {
  skipped=$((skipped + 1))
  echo "skip $1 ($2)"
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

# LitmusCheck SUITE [LIST [LABEL]]: runs one litmus suite against /dav/ (at
# most 60 s) and passes when the tests that fail are exactly those LIST
# (tests/e2e/litmus_expected.txt by default) lists for SUITE: a new failure
# and a test that passes against the list both fail the case, so the list
# keeps up with the code. LABEL tells runs of one suite apart.
LitmusCheck() {
  local suite=$1 list=${2:-$repo/tests/e2e/litmus_expected.txt}
  local name="litmus $1${3:+ ($3)}"
  if ! command -v litmus >/dev/null; then
    Skip "$name" "litmus is not installed"
    return
  fi
  local dir=$work/litmus-$suite${3:+-$3} status=0
  mkdir -p "$dir"
  # litmus writes its request trace (debug.log) into the working directory.
  (cd "$dir" && TESTS=$suite timeout -k 5 60 litmus \
    "http://127.0.0.1:$port/dav/" >"$dir/output" 2>&1) || status=$?
  local expected got problems=() line maybe
  expected=$(grep -E "^$suite [^?]" "$list" |
    LC_ALL=C sort)
  # "SUITE ?TEST": a test whose outcome hangs on timing, allowed either
  # way (the list says why).
  maybe=$(sed -n "s/^$suite ?//p" "$list")
  got=$(LitmusFailures "$dir/output" |
    grep -vxF -f <(printf '%s\n' ${maybe:+$maybe} | sed "s/^/$suite /") |
    LC_ALL=C sort)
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
  # litmus's own count, for the log: how many ran, and any skipped.
  sed 's/.*\r//' "$dir/output" |
    grep -aE '^<- summary for|^-> [0-9]+ tests? (was|were) skipped' |
    sed 's/^/       /'
}

