#!/usr/bin/env bash
# End-to-end test of the collection page in a real browser: folvane behind
# lighttpd (configured as the serve command does it, with FOLVANE_BROWSER
# on), and Debian's chromium, headless, driven over the DevTools protocol
# by tests/browser/browser_test.py, which fills the tree, uses the page as
# a person would and checks each result on disk.
#
#   tests/browser/run_browser.sh FOLVANE_BINARY [cgi|fastcgi]
#
# The screenshots (the list, an upload in progress, the page without
# JavaScript) are taken in the work directory, which is removed at the end;
# with FOLVANE_SCREENSHOTS=DIR they are copied there first. Skipped, with
# the reason, where chromium is missing or cannot start. Closes with
# "browser: N passed, N failed, N skipped"; lighttpd is stopped by its PID
# on every way out, and the browser by the driver.
set -uo pipefail

if (($# < 1 || $# > 2)) || [[ ! -x $1 ]]; then
  echo "usage: $0 FOLVANE_BINARY (an executable) [cgi|fastcgi]" >&2
  exit 2
fi
mode=${2:-cgi}
if [[ $mode != cgi && $mode != fastcgi ]]; then
  echo "usage: $0 FOLVANE_BINARY [cgi|fastcgi]" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/scripts/server_lib.sh"
binary=$(AbsolutePath "$1")

SkipAll() {
  echo "skip browser ($1)"
  echo "browser: 0 passed, 0 failed, 1 skipped"
  exit 0
}
chromium=$(command -v chromium) || SkipAll "chromium is not installed"
command -v python3 >/dev/null || SkipAll "python3 is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/folvane-browser.XXXXXX")
chmod 0755 "$work"
server_pid='' helper_pid=''
Cleanup() {
  StopServer
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

tree=$work/tree
mkdir -p "$tree" "$work/runtime"
serve_user=$(ServeUser "$tree")
if [[ -n $serve_user ]]; then
  chown "$serve_user:$(id -gn "$serve_user")" "$tree"
fi

# lighttpd_conf.sh passes the setting on to folvane.
export FOLVANE_BROWSER=1
for _ in $(seq 20); do
  port=$(FreePort) || break
  StartLighttpd "$binary" "$tree" "$port" "$work/runtime" "$mode" && break
done
if [[ -z $server_pid ]]; then
  echo "browser: lighttpd did not start"
  echo "browser: 0 passed, 1 failed"
  exit 1
fi
echo "browser: lighttpd ($mode) on 127.0.0.1:$port, tree $tree"

log=$work/driver.log
timeout -k 10 150 python3 "$repo/tests/browser/browser_test.py" \
  --url "http://127.0.0.1:$port/dav/" --tree "$tree" --work "$work" \
  --chromium "$chromium" \
  ${FOLVANE_SCREENSHOTS:+--screenshots "$FOLVANE_SCREENSHOTS"} 2>&1 |
  tee "$log"
status=${PIPESTATUS[0]}
if ((status == 77)); then
  SkipAll "$(tail -n 1 "$log" | sed 's/^browser: //')"
fi

for file in breakage.log error.log; do
  if grep -qv "server started\|server stopped\|logfiles cycled" \
      "$work/runtime/$file" 2>/dev/null; then
    echo "browser: lighttpd's $file:"
    sed 's/^/       /' "$work/runtime/$file" | tail -n 20
  fi
done
if ! grep -qE '^browser: [0-9]+ passed, [0-9]+ failed' "$log"; then
  # The driver ended without its counts (a crash, the time bound).
  echo "browser: the driver ended with status $status"
  echo "browser: 0 passed, 1 failed"
  exit 1
fi
exit "$status"
