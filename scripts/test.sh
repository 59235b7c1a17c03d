#!/usr/bin/env bash
# Builds folvane from scratch and runs the whole test suite:
#   1. the unit and process-level tests (Debug build, warnings as errors);
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#      every finding fatal;
#   3. the end-to-end tests through lighttpd (tests/e2e/run_e2e.sh), with
#      the binary built as it is deployed (Release, static, no tests), litmus
#      among them;
#   4. the soak (tests/soak/run_soak.sh): 16 clients at once through
#      lighttpd for FOLVANE_SOAK_SECONDS (60) seconds, once without and once
#      with the state database (skipped while folvane has none);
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

if ! EnsurePackages cmake make g++ libexpat1-dev libgtest-dev lighttpd curl \
    cadaver litmus clang-format python3; then
  echo "total: 0 passed, 1 failed, 0 skipped"
  exit 1
fi

jobs=$(nproc)
# FOLVANE_BUILD_DIR lets two checkouts' runs keep apart; only the
# directories this script makes inside it are removed.
builds=${FOLVANE_BUILD_DIR:-$repo/build-test}
mkdir -p "$builds"
rm -rf "$builds/normal" "$builds/sanitize" "$builds/release" "$builds"/*.log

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

# The optimizer brings warnings of its own, so this build checks them too.
if Build release -DCMAKE_BUILD_TYPE=Release -DFOLVANE_SANITIZE=OFF \
    -DFOLVANE_TESTS=OFF; then
  echo "=== end-to-end tests through lighttpd"
  e2e_log=$builds/e2e.log
  e2e_status=0
  # The grace before KILL outlasts the longest step inside (a 60 s litmus
  # suite), so that its exit trap gets to stop lighttpd by its PID.
  timeout --foreground -k 70 600 bash "$repo/tests/e2e/run_e2e.sh" \
    "$builds/release/folvane" 2>&1 | tee "$e2e_log" || e2e_status=$?
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$e2e_log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed(,\ ([0-9]+)\ skipped)? ]]; then
    e2e_passed=${BASH_REMATCH[1]} e2e_failed=${BASH_REMATCH[2]}
    e2e_skipped=${BASH_REMATCH[4]:-0}
  else
    e2e_passed=0 e2e_failed=0 e2e_skipped=0
  fi
  if ((e2e_status != 0 && e2e_failed == 0)); then
    e2e_failed=1
  fi
  Note e2e "$e2e_passed" "$e2e_failed" "$e2e_skipped"
fi

# RunSoak NAME ARG...: one soak run of the release binary, counted as one
# test.
RunSoak() {
  local name=$1 log=$builds/$1.log status=0
  shift
  echo "=== $name"
  timeout --foreground -k 10 $((${FOLVANE_SOAK_SECONDS:-60} + 240)) \
    bash "$repo/tests/soak/run_soak.sh" "$builds/release/folvane" \
    --seconds "${FOLVANE_SOAK_SECONDS:-60}" "$@" 2>&1 | tee "$log" ||
    status=$?
  if ((status == 0)) && grep -q '^soak: 1 passed, 0 failed' "$log"; then
    Note "$name" 1 0 0
  else
    Note "$name" 0 1 0
  fi
}

if [[ -x $builds/release/folvane ]]; then
  RunSoak soak
  if grep -rqs FOLVANE_STATE_DB "$repo/src"; then
    RunSoak "soak with state database" --state-db
  else
    echo "=== soak with state database: skipped (folvane has none yet)"
    Note "soak with state database" 0 0 1
  fi
fi

echo "=== format check"
format_log=$builds/format.log
(cd "$repo" &&
  find src tests bench -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) \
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
