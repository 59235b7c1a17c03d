#!/usr/bin/env bash
# The README and the manual page quote the web server snippets and the
# systemd units that the package ships and the tests run (packaging/, but
# for the package's own scripts in packaging/debian): each quotation must be
# the file as it is, so that the documents cannot drift from what is
# tested. The manual page must also format without warnings.
#
# In README.md a quotation is the fenced block right after the line
# "<!-- FILE -->"; in man/folvane.8 it is the .EX/.EE block right after the
# comment line '.\" FILE'. Every snippet and unit must be quoted in both: a
# new file under packaging/ is found without being listed here.
# Closes with "docs: N passed, N failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
passed=0
failed=0

# Quoted DOC FILE: prints the block of DOC that quotes FILE.
Quoted() {
  case $1 in
    *.md)
      awk -v mark="<!-- $2 -->" '
        $0 == mark { state = 1; next }
        state == 1 && /^```/ { state = 2; next }
        state == 2 && /^```/ { exit }
        state == 2 { print }
        state == 1 && !/^```/ { exit }
      ' "$1"
      ;;
    *.8)
      awk -v mark=".\\\\\" $2" '
        $0 == mark { state = 1; next }
        state == 1 && $0 == ".EX" { state = 2; next }
        state == 2 && $0 == ".EE" { exit }
        state == 2 { print }
        state == 1 && $0 != ".EX" { exit }
      ' "$1"
      ;;
  esac
}

mapfile -t files < <(cd "$repo" &&
  find packaging -type f ! -path 'packaging/debian/*' | LC_ALL=C sort)
for doc in README.md man/folvane.8; do
  for file in "${files[@]}"; do
    name="$doc quotes $file as it is"
    if diff=$(diff -u "$repo/$file" <(Quoted "$repo/$doc" "$file") 2>&1); then
      passed=$((passed + 1))
      echo "ok   $name"
    else
      failed=$((failed + 1))
      echo "FAIL $name"
      sed 's/^/       /' <<<"$diff"
    fi
  done
done

name="man/folvane.8 formats without warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -E UTF-8 \
  -l "$repo/man/folvane.8" 2>&1 >/dev/null)
if [[ -z $warnings ]]; then
  passed=$((passed + 1))
  echo "ok   $name"
else
  failed=$((failed + 1))
  echo "FAIL $name"
  sed 's/^/       /' <<<"$warnings"
fi

echo "docs: $passed passed, $failed failed"
((failed == 0))
