#!/usr/bin/env bash
# PROPFIND Depth: infinity (allprop) over a tree of 10,000 files of which a
# tenth carry three dead properties each: folvane run directly as a CGI
# process with and without FOLVANE_STATE_DB, side by side in one run.
# Prints the median time per entry of each, their ratio, and the peak
# resident set size of each for the whole tree and for a tenth of it (flat
# memory: the two sizes stay alike).
#
#   bench/dead_props.sh [FOLVANE_BINARY]
#
# FILES sets the tree size (default 10000); RUNS the timed runs (default 5).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$repo/bench/bench_lib.sh"
BenchPackages hyperfine time

BenchBinary "$@"
files=${FILES:-10000}
runs=${RUNS:-5}

BenchWork folvane-deadprops
tree=$work/tree
db=$work/state.db

# 100 files to a collection, collections 10 to a parent.
for ((c = 0; c < files / 100; c++)); do
  sub="$tree/g$((c / 10))/c$c"
  mkdir -p "$sub"
  (cd "$sub" && printf 'x' | tee f{00..99}.txt >/dev/null)
done
entries=$(find "$tree" | wc -l)

# Cgi METHOD URI [BODY_FILE] [DB]: one folvane request, reply on stdout.
Cgi() {
  local body=${3:-/dev/null}
  env -i REQUEST_METHOD="$1" REQUEST_URI="$2" SERVER_PROTOCOL=HTTP/1.1 \
    HTTP_HOST=localhost HTTP_DEPTH=infinity FOLVANE_DIR="$tree" \
    FOLVANE_URL_PREFIX=/dav CONTENT_LENGTH="$(stat -c %s "$body")" \
    ${4:+FOLVANE_STATE_DB=$4} "$binary" <"$body"
}

cat >"$work/patch.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:bench"><D:set><D:prop>
<Z:author>someone</Z:author><Z:checksum>0123456789abcdef</Z:checksum>
<Z:tags><Z:tag>one</Z:tag><Z:tag>two</Z:tag></Z:tags>
</D:prop></D:set></D:propertyupdate>
XML
patched=0
while read -r f; do
  Cgi PROPPATCH "/dav/${f#"$tree"/}" "$work/patch.xml" "$db" |
    grep -q '200 OK' || { echo "PROPPATCH of $f failed" >&2; exit 1; }
  patched=$((patched + 1))
done < <(find "$tree" -name 'f*0.txt' | sort)
echo "tree: $entries entries, $patched files with three dead properties"

export -f Cgi
export tree binary db
hyperfine --style basic --shell bash --runs "$runs" \
  --export-json "$work/times.json" \
  -n "without database" "Cgi PROPFIND /dav/ >/dev/null" \
  -n "with database" "Cgi PROPFIND /dav/ /dev/null $db >/dev/null"

# Peak RSS over the whole tree and over one top collection (a tenth).
Peak() {
  /usr/bin/time -f %M bash -c "Cgi PROPFIND $1 /dev/null '$2' >/dev/null" 2>&1 |
    tail -n 1
}
python3 - "$work/times.json" "$entries" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
n = int(sys.argv[2])
per = {x["command"]: x["median"] / n * 1e6 for x in r}
for name, us in per.items():
    print(f"{name}: {us:.2f} us per entry (median)")
print(f"ratio with/without: {per['with database'] / per['without database']:.2f}")
PY
echo "peak RSS without database: $(Peak /dav/ '') KiB (whole tree)," \
  "$(Peak /dav/g0/ '') KiB (a tenth)"
echo "peak RSS with database:    $(Peak /dav/ "$db") KiB (whole tree)," \
  "$(Peak /dav/g0/ "$db") KiB (a tenth)"
