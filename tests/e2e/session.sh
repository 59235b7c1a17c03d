# shellcheck shell=bash
# Sourced by run_e2e.sh: the session that runs through every web server
# (every method, large and chunked uploads, a range), and the cases that
# pin down what a server refuses or changes before folvane sees a request.
# Uses the runner's variables (see e2e_lib.sh), the deployment's name in
# server and the web server's alone in web (lighttpd, apache or nginx).

# LengthIs N: the expectation for a reply of folvane's with N bytes of
# body: its Content-Length, except behind Apache's mod_cgid and
# mod_proxy_fcgi, which drop folvane's Content-Length: they send the body
# chunked, or with a length of Apache's own when the whole reply came in one
# read (see ServerLimits); no expectation. mod_fcgid keeps it.
LengthIs() {
  [[ $server == apache || $server == apache-fastcgi ]] ||
    echo "Content-Length: $1"
}

# SessionFile PATH SIZE_MIB: a file of SIZE_MIB MiB of varied bytes at PATH
# (made once per run).
SessionFile() {
  [[ -f $1 ]] || head -c "$(($2 * 1048576))" /dev/urandom >"$1"
}

# CheckStored NAME FILE PATH: the served tree holds at PATH exactly the
# bytes of FILE, owned by serve_uid.
CheckStored() {
  local name=$1 problems=() owner
  if ! cmp -s "$2" "$tree/$3"; then
    problems+=("$tree/$3 differs from what was sent")
  fi
  owner=$(stat -c %u "$tree/$3" 2>/dev/null) || owner=none
  [[ $owner == "$serve_uid" ]] || problems+=("owner is $owner")
  Report "$name" "the tree" "$(ls -ln "$tree/session" 2>&1)" \
    ${problems[@]+"${problems[@]}"}
}

RunSession() {
  local big=$work/big.bin chunked=$work/chunked.bin
  local here="http://127.0.0.1:$port/dav/session"
  SessionFile "$big" 64
  SessionFile "$chunked" 5

  Check "session: OPTIONS" OPTIONS /dav/ 200 "Dav: 1, 2" \
    "Allow~ PROPFIND" "Allow~ LOCK"
  Check "session: MKCOL" MKCOL /dav/session 201
  Check "session: MKCOL over the collection" MKCOL /dav/session 405

  Check "session: PUT of a small file" PUT /dav/session/small.txt 201 \
    'Etag~ "' -- --data-binary "small file"
  Check "session: GET of the small file" GET /dav/session/small.txt 200 \
    "body= small file"
  # -T streams the file with Expect: 100-continue, as most clients do.
  Check "session: PUT of 64 MiB" PUT /dav/session/big.bin 201 \
    -- -T "$big" --max-time 60
  CheckStored "session: the 64 MiB file is stored whole" "$big" session/big.bin
  Check "session: chunked PUT of 5 MiB" PUT /dav/session/chunked.bin 201 \
    -- -T "$chunked" -H "Transfer-Encoding: chunked" --max-time 60
  CheckStored "session: the chunked upload is stored whole" "$chunked" \
    session/chunked.bin
  Check "session: chunked PUT over the file" PUT /dav/session/chunked.bin \
    201 -- -T "$big" -H "Transfer-Encoding: chunked" --max-time 60
  CheckStored "session: the chunked replacement is stored whole" "$big" \
    session/chunked.bin

  # Refused before its body is read: the reply must still arrive whole
  # (under Apache's mod_cgid an unread body used to reset the connection).
  Check "session: a refused PUT with a body gets its whole reply" \
    PUT /dav/session/small.txt 412 "body= Precondition Failed" \
    -- -H "If-None-Match: *" -T "$chunked" --max-time 60

  local piece
  piece=$(tail -c +1048577 "$big" | head -c 16 | od -An -tx1 | tr -d ' \n')
  Check "session: GET of a range of the large file" GET /dav/session/big.bin \
    206 "Content-Range: bytes 1048576-1048591/67108864" \
    "$(LengthIs 16)" -- -H "Range: bytes=1048576-1048591"
  if [[ $(od -An -tx1 <"$work/body" | tr -d ' \n') != "$piece" ]]; then
    Report "session: the range holds the file's bytes" "body" \
      "$(od -An -tx1 <"$work/body")" "the 16 bytes differ from the file's"
  else
    Report "session: the range holds the file's bytes" "" ""
  fi

  # A sync client's modification time, and a file manager's free space:
  # request header and properties pass every web server unchanged.
  Check "session: PUT with X-OC-Mtime" PUT /dav/session/mtime.txt 201 \
    "X-OC-Mtime: accepted" -- -H "X-OC-Mtime: 1234567890" \
    --data-binary "an old file"
  local mtime
  mtime=$(stat -c %Y "$tree/session/mtime.txt" 2>/dev/null)
  if [[ $mtime == 1234567890 ]]; then
    Report "session: the file keeps the client's time" "" ""
  else
    Report "session: the file keeps the client's time" "stat" "$mtime" \
      "modification time $mtime, want 1234567890"
  fi
  Check "session: PROPFIND of the free space" PROPFIND /dav/session/ 207 \
    -- -H "Depth: 0" --data-binary '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><quota-available-bytes/><quota-used-bytes/></prop></propfind>'
  if grep -qE '<D:quota-available-bytes>[0-9]+</D:quota-available-bytes><D:quota-used-bytes>[1-9][0-9]*</D:quota-used-bytes></D:prop><D:status>HTTP/1.1 200 OK' \
      "$work/body"; then
    Report "session: the free space is found, in bytes" "" ""
  else
    Report "session: the free space is found, in bytes" "body" \
      "$(head -c 600 "$work/body")" "no figures in a 200 group"
  fi

  Check "session: PROPFIND depth 1" PROPFIND /dav/session/ 207 \
    "body~ <D:href>/dav/session/small.txt</D:href>" \
    "body~ <D:href>/dav/session/big.bin</D:href>" \
    "body~ <D:getcontentlength>67108864</D:getcontentlength>" \
    -- -H "Depth: 1"

  Check "session: COPY of a file" COPY /dav/session/small.txt 201 \
    -- -H "Destination: $here/copy.txt"
  Check "session: the copy" GET /dav/session/copy.txt 200 "body= small file"
  Check "session: MKCOL of a subfolder" MKCOL /dav/session/sub/ 201
  Check "session: COPY of a collection" COPY /dav/session/sub 201 \
    -- -H "Destination: $here/sub2"
  Check "session: MOVE of a file" MOVE /dav/session/copy.txt 201 \
    -- -H "Destination: $here/sub/moved.txt"
  Check "session: the moved file" GET /dav/session/sub/moved.txt 200 \
    "body= small file"
  Check "session: nothing at the old place" GET /dav/session/copy.txt 404

  # The lock ends with the request that took it, so its token names no lock
  # in the UNLOCK that follows.
  Check "session: LOCK of a file" LOCK /dav/session/small.txt 200 \
    "Lock-Token~ <" "body~ <D:lockscope><D:exclusive" \
    -- -H "Timeout: Second-60" --data-binary \
    '<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>'
  local token
  token=$(grep -i '^lock-token:' "$work/head.lf" | sed 's/^[^:]*: *//')
  Check "session: UNLOCK of that token" UNLOCK /dav/session/small.txt 409 \
    -- -H "Lock-Token: ${token:-<urn:uuid:none>}"
  Check "session: LOCK of an unmapped URL" LOCK /dav/session/locked.txt 201 \
    "Lock-Token~ <" -- --data-binary \
    '<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>'

  Check "session: DELETE of a file" DELETE /dav/session/small.txt 204
  Check "session: DELETE of a collection" DELETE /dav/session/sub 204
  Check "session: the deleted member" GET /dav/session/sub/moved.txt 404
  Check "session: DELETE of the session" DELETE /dav/session/ 204
  if [[ -e $tree/session ]]; then
    Report "session: the tree is clean again" "the tree" "$(ls -lR "$tree")" \
      "$tree/session is still there"
  else
    Report "session: the tree is clean again" "" ""
  fi
}

# ServerLimits: what each server does by its own design before folvane is
# run, asserted so that the README's account stays true. Methods and
# escapes are the web server's own affair, whichever way it runs folvane.
ServerLimits() {
  # folvane knows only upper-case methods and answers others 400 itself.
  case $web in
    lighttpd)
      Check "lighttpd answers a lower-case method itself" propfind /dav/ 501
      Check "lighttpd answers an unknown method itself" BREW /dav/ 501
      ;;
    apache)
      Check "apache passes a lower-case method to folvane" propfind /dav/ 400 \
        "body= Bad Request"
      Check "apache passes an unknown method to folvane" BREW /dav/ 400 \
        "body= Bad Request"
      ;;
    nginx)
      Check "nginx answers a lower-case method itself" propfind /dav/ 400 \
        "body~ <center>nginx"
      Check "nginx passes an unknown method to folvane" BREW /dav/ 400 \
        "body= Bad Request"
      ;;
  esac

  # A malformed request: where folvane gets it, its failure line must reach
  # the server's log: the CGI's standard error, or FastCGI's STDERR stream.
  case $server in
    lighttpd)
      Check "lighttpd passes a bad escape to folvane" GET /dav/%zz 500
      LogHas "the failure line reaches server.breakagelog" \
        "$runtime/breakage.log" "cgi: failed to parse host and REQUEST_URI"
      ;;
    lighttpd-fastcgi)
      Check "lighttpd passes a bad escape to folvane" GET /dav/%zz 500
      LogHas "the failure line reaches server.errorlog" "$runtime/error.log" \
        "FastCGI-stderr:"
      LogHas "the failure line is folvane's" "$runtime/error.log" \
        "cgi: failed to parse host and REQUEST_URI into a URL: http://127.0.0.1:$port/dav/%zz"
      ;;
    apache*)
      Check "apache refuses a bad escape itself" GET /dav/%zz 400 \
        "body~ <title>400 Bad Request"
      LogHas "apache logs the refused escape" "$runtime/error.log" \
        "AH10244: invalid URI path (/dav/%zz)"
      ;;
    nginx*)
      Check "nginx refuses a bad escape itself" GET /dav/%zz 400 \
        "body~ <center>nginx"
      Check "nginx passes a malformed Host to folvane" GET /dav/ 502 \
        -- -H "Host: x:8x"
      LogHas "the failure line reaches nginx's error_log" "$runtime/error.log" \
        'FastCGI sent in stderr: "'
      LogHas "the failure line is folvane's" "$runtime/error.log" \
        "cgi: failed to parse host and REQUEST_URI into a URL: http://x:8x/dav/"
      ;;
  esac

  if [[ $server == apache || $server == apache-fastcgi ]]; then
    head -c 1048576 /dev/zero >"$tree/zeros.bin"
    Check "apache sends a large reply of folvane's chunked" GET /dav/zeros.bin \
      200 "!Content-Length" "Transfer-Encoding: chunked"
    rm -f "$tree/zeros.bin"
    Check "apache sends no length in the reply to HEAD" HEAD /dav/hello.txt \
      200 "!Content-Length" "!Transfer-Encoding"
  elif [[ $server == apache-fcgid ]]; then
    head -c 1048576 /dev/zero >"$tree/zeros.bin"
    Check "mod_fcgid keeps the length of a large reply" GET /dav/zeros.bin \
      200 "Content-Length: 1048576" "!Transfer-Encoding"
    rm -f "$tree/zeros.bin"
    Check "mod_fcgid keeps the length in the reply to HEAD" HEAD \
      /dav/hello.txt 200 "Content-Length: 13" "!Transfer-Encoding"
  fi
  if [[ $web == apache ]]; then
    # Encoded slashes: Apache refuses them (AllowEncodedSlashes Off).
    Check "apache refuses an encoded slash itself" GET /dav/docs%2Fx 404 \
      "body~ <title>404 Not Found"
  fi
}

# UploadLimits: a body larger than the web server's own default limit goes
# through its snippet. nginx refuses over 1 MiB and mod_fcgid over 128 KiB
# unless told otherwise: the session's 64 MiB PUT is their case. Apache
# 2.4.54 and later refuse over 1 GiB (LimitRequestBody), which every Apache
# snippet lifts: a PUT of 1100 MiB from a sparse file, a few seconds on
# loopback. lighttpd has no limit of its own and nginx's snippet none
# either: a Content-Length of 3 GiB, which either would refuse at once
# with 413 if a limit below it applied, gets no answer before the body
# (the rest of it is never sent).
UploadLimits() {
  case $web in
    apache)
      local sparse=$work/sparse.bin
      truncate -s 1100M "$sparse"
      Check "apache: a PUT of 1100 MiB, over Apache's default 1 GiB" \
        PUT /dav/over-a-gibibyte.bin 201 -- -T "$sparse" --max-time 120
      if [[ $(stat -c %s "$tree/over-a-gibibyte.bin" 2>/dev/null) == \
          $((1100 * 1048576)) ]] && cmp -s "$sparse" "$tree/over-a-gibibyte.bin"; then
        Report "apache: the 1100 MiB file is stored whole" "" ""
      else
        Report "apache: the 1100 MiB file is stored whole" "the tree" \
          "$(ls -ln "$tree")" "over-a-gibibyte.bin is not the body sent"
      fi
      rm -f "$sparse" "$tree/over-a-gibibyte.bin"
      ;;
    lighttpd | nginx)
      local status
      : >"$work/limit-head"
      status=$(curl -s -o /dev/null -D "$work/limit-head" --max-time 2 \
        -w '%{http_code}' -X PUT \
        -H "Content-Length: $((3 * 1073741824))" -H "Expect:" \
        --data-binary x "http://127.0.0.1:$port/dav/three-gibibytes.bin")
      if [[ $status == 000 ]]; then
        Report "$web: a body of 3 GiB is not refused at its header" "" ""
      else
        Report "$web: a body of 3 GiB is not refused at its header" \
          "reply header" "$(tr -d '\r' <"$work/limit-head")" \
          "answered $status before the body came"
      fi
      ;;
  esac
}

# LogHas NAME FILE TEXT: FILE holds TEXT within a line.
LogHas() {
  if grep -qF -- "$3" "$2" 2>/dev/null; then
    Report "$1" "" ""
  else
    Report "$1" "$2" "$(tail -n 5 "$2" 2>&1)" "the log lacks '$3'"
  fi
}
