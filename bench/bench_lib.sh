# shellcheck shell=bash
# Sourced by the benchmarks: what each of them does before it measures (the
# packages, the binary under test, a scratch directory) and the reports
# they share. Brings in scripts/debian_packages.sh and scripts/server_lib.sh
# too.

_bench_lib_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_bench_lib_repo/scripts/debian_packages.sh"
source "$_bench_lib_repo/scripts/server_lib.sh"

# BenchPackages PACKAGE...: installs what building folvane needs, and
# PACKAGE..., where missing.
BenchPackages() {
  EnsurePackages cmake make g++ libexpat1-dev libsqlite3-dev libpq-dev "$@"
}

# BenchBinary [FOLVANE_BINARY]: sets binary to FOLVANE_BINARY made
# absolute, or, without it, to the Release binary built in build-bench.
BenchBinary() {
  FolvaneBinary "$_bench_lib_repo/build-bench" "$@"
}

# BenchWork NAME: sets work to a fresh directory NAME.XXXXXX below TMPDIR
# (default /tmp), removed when the bench exits.
BenchWork() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# StaticFloor NAME SOURCE [CC_ARG...]: compiles SOURCE statically into
# work/NAME. It is timed from a copy written in one go, as an install
# writes a program: a file the linker wrote piece by piece was measured to
# start 10 to 25% slower (more page faults at exec), and by a different
# share for each program, which would skew a ratio. The linker's output
# stays beside it as NAME.linked.
StaticFloor() {
  local name=$1 source=$2
  shift 2
  cc -O2 -static -o "$work/$name.linked" "$source" "$@"
  cp "$work/$name.linked" "$work/$name"
}

# ThroughputReport CSV OTHER MIB: from hyperfine's CSV of the commands named
# folvane and OTHER, each moving MIB MiB, prints both medians and folvane's
# share of OTHER's throughput.
ThroughputReport() {
  # CSV columns: command,mean,stddev,median,user,system,min,max
  awk -F, -v other="$2" -v mib="$3" '
    $1 == "folvane" { folvane = $4 }
    $1 == other { theirs = $4 }
    END {
      printf "median: folvane %.1f ms (%.0f MiB/s), %s %.1f ms (%.0f MiB/s)\n",
        folvane * 1000, mib / folvane, other, theirs * 1000, mib / theirs
      printf "throughput ratio folvane/%s: %.3f\n", other, theirs / folvane
    }' "$1"
}
