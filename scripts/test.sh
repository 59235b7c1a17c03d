#!/usr/bin/env bash
# Builds folvane from scratch and runs the whole test suite:
#   1. the unit and process-level tests (Debug build, warnings as errors);
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#      every finding fatal;
#   3. the end-to-end tests through lighttpd, Apache httpd and nginx with
#      fcgiwrap (tests/e2e/run_e2e.sh), then with folvane as a FastCGI
#      responder behind lighttpd's mod_fastcgi, nginx and Apache's
#      mod_proxy_fcgi (folvane's own workers, started by spawn-fcgi) and
#      mod_fcgid, with the binary built as it is deployed (Release,
#      static, no tests), litmus among them; a davfs2
#      mount (tests/e2e/davfs2_mount.sh); the desktop clients: gvfs through
#      gio (tests/e2e/gvfs_client.sh) and LibreOffice headless
#      (tests/e2e/libreoffice_client.sh); the page for browsers in
#      headless chromium behind lighttpd (tests/browser/run_browser.sh); two
#      front-ends on one tree, one of them through a FUSE bind mount, with
#      their state in one private PostgreSQL server
#      (tests/e2e/multi_host.sh); the Debian package built,
#      installed, served through lighttpd and purged
#      (tests/package/package_test.sh);
#   4. the check that the README and the manual page quote the shipped
#      web server snippets as they are (tests/docs/check_snippets.sh);
#   4a. every fuzz target (scripts/fuzz.sh) for FOLVANE_FUZZ_SECONDS (30)
#      seconds;
#   4b. the soak (tests/soak/run_soak.sh): 16 clients at once through
#      lighttpd for FOLVANE_SOAK_SECONDS (60) seconds, once without and once
#      with the state database (skipped while folvane has none), and both
#      again with folvane's FastCGI workers behind lighttpd's mod_fastcgi;
#      then half the clients through each of two front-ends (CGI and
#      FastCGI) on one tree, their state in PostgreSQL;
#   4c. one FastCGI worker under FOLVANE_STABILITY_REQUESTS (20,000) mixed
#      requests, aborted replies among them (tests/fastcgi/worker_stability.py):
#      the same descriptors at the end as after 1,000, at most 1 MiB more
#      resident memory;
#   5. the format check: every C and C++ file of src/, tests/ and bench/ is
#      as clang-format (Debian's, with the repository's .clang-format) would
#      write it; counted as one test.
# Installs what it needs from Debian when it is missing. Every phase runs
# even when an earlier one failed, so one run shows everything; the exit
# status is non-zero when anything failed, and the last line is
# "total: N passed, N failed, N skipped".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"

if ! EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev libpq-dev \
    libgtest-dev postgresql bindfs lighttpd curl cadaver litmus clang-format \
    apache2 nginx fcgiwrap davfs2 spawn-fcgi libapache2-mod-fcgid man-db \
    groff-base python3 chromium gvfs gvfs-backends libglib2.0-bin dbus \
    libreoffice-writer-nogui python3-uno unzip; then
  echo "total: 0 passed, 1 failed, 0 skipped"
  exit 1
fi

jobs=$(nproc)
# FOLVANE_BUILD_DIR lets two checkouts' runs keep apart; only the
# directories this script makes inside it are removed.
builds=${FOLVANE_BUILD_DIR:-$repo/build-test}
mkdir -p "$builds"
rm -rf "$builds/normal" "$builds/sanitize" "$builds/release" \
  "$builds/browser-screenshots" \
  "$builds/package" "$builds"/*.log

total_passed=0
total_failed=0
total_skipped=0
summary=()

# Note PHASE PASSED FAILED SKIPPED
Note() {
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  total_skipped=$((total_skipped + $4))
  summary+=("$1: $2 passed, $3 failed, $4 skipped")
}

# Build NAME CMAKE_ARG...: configures and builds a fresh tree in
# $builds/NAME; a failure counts as one failed test.
Build() {
  local name=$1
  shift
  echo "=== build $name"
  if timeout --foreground -k 10 1200 cmake -S "$repo" -B "$builds/$name" \
      -DFOLVANE_WERROR=ON -DFOLVANE_TESTS=ON "$@" \
      >"$builds/$name-cmake.log" &&
    timeout --foreground -k 10 1200 cmake --build "$builds/$name" -j "$jobs"; then
    return 0
  fi
  Note "build $name" 0 1 0
  return 1
}

# RunUnitTests NAME: runs the GoogleTest binary of $builds/NAME and adds
# its counts. A binary that ends without its closing lines (a sanitizer
# abort, a crash, the time bound) counts as one more failure.
RunUnitTests() {
  local name=$1 log=$builds/$1.log status=0
  echo "=== unit and process tests: $name"
  (cd "$builds/$name" &&
    timeout --foreground -k 10 300 ./folvane_tests --gtest_color=no) 2>&1 |
    tee "$log" || status=$?
  local passed failed skipped
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log")
  failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log")
  passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
  if ! grep -q '^\[  PASSED  \]' "$log"; then
    # No closing lines: count what finished, and the test that was running.
    passed=$(grep -c '^\[       OK \]' "$log")
    failed=$(grep -c '^\[  FAILED  \] [A-Za-z_0-9/.]*\.[A-Za-z_0-9/]* (' "$log")
    skipped=$(grep -c '^\[  SKIPPED \] [A-Za-z_0-9/.]*\.[A-Za-z_0-9/]* (' "$log")
    local running
    running=$(grep '^\[ RUN      \]' "$log" | tail -n 1 | sed 's/^\[ RUN      \] //')
    echo "=== $name: folvane_tests ended with status $status during $running"
    failed=$((failed + 1))
  elif ((status != 0 && failed == 0)); then
    echo "=== $name: folvane_tests ended with status $status"
    failed=1
  fi
  Note "tests $name" "$passed" "$failed" "$skipped"
}

if Build normal -DCMAKE_BUILD_TYPE=Debug -DFOLVANE_SANITIZE=OFF; then
  RunUnitTests normal
fi

if Build sanitize -DCMAKE_BUILD_TYPE=Debug -DFOLVANE_SANITIZE=ON; then
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    RunUnitTests sanitize
fi

# RunCounted PHASE SECONDS COMMAND...: runs a test script that closes with
# "NAME: N passed, N failed[, N skipped]" and adds those counts; a script
# that fails without a failure counted (a crash, the time bound) counts as
# one failure. The grace before KILL outlasts the longest step inside (a
# 60 s litmus suite), so that the script's exit trap gets to stop its
# servers by their PIDs.
RunCounted() {
  local phase=$1 seconds=$2 log=$builds/${1// /-}.log status=0
  shift 2
  echo "=== $phase"
  timeout --foreground -k 70 "$seconds" "$@" 2>&1 | tee "$log" || status=$?
  local line passed=0 failed=0 skipped=0
  line=$(grep -aE '^[A-Za-z0-9_-]+: [0-9]+ passed, [0-9]+ failed' "$log" |
    tail -n 1)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed(,\ ([0-9]+)\ skipped)? ]]; then
    passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]}
    skipped=${BASH_REMATCH[4]:-0}
  fi
  if ((status != 0 && failed == 0)); then
    failed=1
  fi
  Note "$phase" "$passed" "$failed" "$skipped"
}

# The optimizer brings warnings of its own, so this build checks them too.
if Build release -DCMAKE_BUILD_TYPE=Release -DFOLVANE_SANITIZE=OFF \
    -DFOLVANE_TESTS=OFF; then
  # The same session through each web server, configured with the package's
  # snippets: folvane as a CGI program, then as a FastCGI responder.
  for server in lighttpd apache nginx lighttpd-fastcgi nginx-fastcgi \
      apache-fastcgi apache-fcgid; do
    RunCounted "e2e $server" 600 bash "$repo/tests/e2e/run_e2e.sh" "$server" \
      "$builds/release/folvane"
  done
  RunCounted "e2e davfs2" 300 bash "$repo/tests/e2e/davfs2_mount.sh" \
    "$builds/release/folvane"
  RunCounted "e2e gvfs" 300 bash "$repo/tests/e2e/gvfs_client.sh" \
    "$builds/release/folvane"
  RunCounted "e2e libreoffice" 300 bash \
    "$repo/tests/e2e/libreoffice_client.sh" "$builds/release/folvane"
  RunCounted "e2e multi-host" 300 bash "$repo/tests/e2e/multi_host.sh" \
    "$builds/release/folvane"
  # The collection page in a real browser, driven over the DevTools
  # protocol; its screenshots are kept beside the logs.
  FOLVANE_SCREENSHOTS=$builds/browser-screenshots RunCounted browser 180 \
    bash "$repo/tests/browser/run_browser.sh" "$builds/release/folvane"
  RunCounted package 600 bash "$repo/tests/package/package_test.sh" \
    "$builds/package" "$builds/release"
fi

RunCounted docs 60 bash "$repo/tests/docs/check_snippets.sh"

# Every parser that outside input reaches, under libFuzzer with ASan and
# UBSan, for a bounded time each; a finding fails the run with its input.
RunCounted fuzz 900 bash "$repo/scripts/fuzz.sh" "${FOLVANE_FUZZ_SECONDS:-30}"

# Many clients at once through lighttpd, judged against a model of what was
# acknowledged and against the disk at the end.
if [[ -x $builds/release/folvane ]]; then
  soak_seconds=${FOLVANE_SOAK_SECONDS:-60}
  RunCounted soak $((soak_seconds + 240)) bash "$repo/tests/soak/run_soak.sh" \
    "$builds/release/folvane" --seconds "$soak_seconds"
  if grep -rqs FOLVANE_STATE_DB "$repo/src"; then
    RunCounted "soak with state database" $((soak_seconds + 240)) \
      bash "$repo/tests/soak/run_soak.sh" "$builds/release/folvane" \
      --seconds "$soak_seconds" --state-db
  else
    echo "=== soak with state database: skipped (folvane has none yet)"
    Note "soak with state database" 0 0 1
  fi
  # The same with resident FastCGI workers, which serve request after
  # request: what one request leaves behind, the next one meets.
  RunCounted "soak fastcgi" $((soak_seconds + 240)) \
    bash "$repo/tests/soak/run_soak.sh" "$builds/release/folvane" \
    --seconds "$soak_seconds" --fastcgi
  RunCounted "soak fastcgi with state database" $((soak_seconds + 240)) \
    bash "$repo/tests/soak/run_soak.sh" "$builds/release/folvane" \
    --seconds "$soak_seconds" --fastcgi --state-db
  # Two front-ends, as two hosts would serve one tree, sharing one
  # PostgreSQL: what a client was told through one holds through the other,
  # and no two clients hold conflicting locks.
  RunCounted "soak two front-ends with PostgreSQL" $((soak_seconds + 240)) \
    bash "$repo/tests/soak/run_soak.sh" "$builds/release/folvane" \
    --seconds "$soak_seconds" --postgres --two-hosts
  # 20,000 requests take about 7 s and show a leak of a descriptor per
  # request kind, or of some 60 bytes per request; the full 100,000 is
  # the script's own default, for a run by hand.
  RunCounted "fastcgi worker" 300 python3 \
    "$repo/tests/fastcgi/worker_stability.py" "$builds/release/folvane" \
    --requests "${FOLVANE_STABILITY_REQUESTS:-20000}" --seconds-limit 200
fi

echo "=== format check"
format_log=$builds/format.log
(cd "$repo" &&
  find src tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) \
    -print0 | sort -z |
  xargs -0 --no-run-if-empty clang-format --dry-run --Werror) >"$format_log" 2>&1
format_status=$?
if ((format_status == 0)); then
  Note format 1 0 0
else
  # One line per file that differs, and the first differences in full.
  echo "=== files that clang-format would change:"
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/  \1/p' \
    "$format_log" | sort -u
  head -n 30 "$format_log"
  Note format 0 1 0
fi

echo "=== summary"
for line in "${summary[@]}"; do
  echo "  $line"
done
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
((total_failed == 0))
