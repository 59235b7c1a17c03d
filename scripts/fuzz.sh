#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, every finding fatal) and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/<target>/:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 30)
# Targets run side by side, FOLVANE_FUZZ_JOBS at once (default: the number
# of cores, at most 4). A crash, leak, sanitizer report, broken invariant or
# slow input fails the target; its input is kept under the artifacts
# directory and printed in hex in the log. One line per target with its
# executions and result, then "fuzz: N passed, N failed". Installs clang
# and the fuzzer runtime from Debian when they are missing.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/scripts/debian_packages.sh"

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi

Fail() {
  echo "fuzz: $1"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
}

EnsurePackages cmake make clang libexpat1-dev libsqlite3-dev libpq-dev || Fail "cannot install clang"
# The fuzzer runtime comes with the compiler-rt package of clang's version.
major=$(clang -dumpversion | cut -d. -f1)
EnsurePackages "libclang-rt-$major-dev" ||
  Fail "cannot install libclang-rt-$major-dev"

cores=$(nproc)
jobs=${FOLVANE_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}
builds=${FOLVANE_BUILD_DIR:-$repo/build-test}/fuzz
work=$builds/work
artifacts=$builds/artifacts
logs=$builds/logs
rm -rf "$work" "$artifacts" "$logs"
mkdir -p "$work" "$artifacts" "$logs"

targets=()
for source in "$repo"/fuzz/*.cc; do
  targets+=("$(basename "$source" .cc)")
done

# -O1 builds in about half the time of -O2 on two cores and runs nearly as
# fast under the sanitizers; -g gives the reports their source lines.
echo "=== build fuzz targets (clang $major)"
if ! { CC=clang CXX=clang++ cmake -S "$repo" -B "$builds/build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DFOLVANE_FUZZ=ON \
        -DFOLVANE_TESTS=OFF -DFOLVANE_WERROR=ON >"$logs/cmake.log" &&
      cmake --build "$builds/build" -j "$cores" --target "${targets[@]}" \
        >"$logs/build.log" 2>&1; }; then
  tail -n 40 "$logs/cmake.log" "$logs/build.log"
  Fail "build failed"
fi

# RunTarget NAME: fuzzes from a scratch copy of the seeds (new inputs go to
# the first directory, so the repository's corpus stays as it is).
RunTarget() {
  local name=$1
  mkdir -p "$work/$name" "$artifacts/$name"
  local seeds=$repo/fuzz/corpus/$name
  [[ -d $seeds ]] || seeds=
  ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    timeout -k 10 $((seconds + 120)) "$builds/build/$name" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name/" \
      "$work/$name" ${seeds:+"$seeds"} >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.status"
}

echo "=== fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at once"
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  RunTarget "$name" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  log=$logs/$name.log
  status=$(cat "$logs/$name.status" 2>/dev/null || echo missing)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  mapfile -t found < <(find "$artifacts/$name" -type f | sort)
  if [[ $status == 0 ]] && ((${#found[@]} == 0)); then
    echo "fuzz $name: ${execs:-0} executions, passed"
    passed=$((passed + 1))
    continue
  fi
  echo "fuzz $name: ${execs:-0} executions, FAILED (exit status $status)"
  failed=$((failed + 1))
  echo "--- $name: end of $log"
  tail -n 60 "$log" | sed 's/^/  /'
  for input in "${found[@]}"; do
    echo "--- $name: input $input ($(stat -c %s "$input") bytes), in hex:"
    head -c 4096 "$input" | od -An -tx1 -v | sed 's/^/  /'
  done
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
