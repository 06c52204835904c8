#!/usr/bin/env bash
# One round of the demo with the binaries of a build folder: it must end by itself with status
# 0, show the holders of the set-up story after the first scan and a table after the round, and
# leave none of the processes it started behind.
#
#   demo_smoke.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out

fail() {
  echo "--- demo output:"
  cat "$out"
  echo "FAIL: $1" >&2
  exit 1
}

status=0
DEMO_ROUNDS=1 DEMO_BUILD_DIR="$build_dir" DEMO_DATA_DIR="$work/data" \
  bash "$source_dir/scripts/demo" --no-build >"$out" 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || fail "the demo ended with status $status"

# Table rows: | 0x<40 hex digits> | <token> | <balance> | ...
row='^\| 0x[0-9a-fA-F]{40} +\| (YT-A|YT-B|YT-C|ytLP) +\| [1-9][0-9]* +\|'
first=$(sed -n '/== holder_snapshots/,/^$/p' "$out" | sed -n '1,/^$/p' | grep -cE "$row" || true)
# The story: YT-A with three holders, YT-B with two, YT-C with one (the other passed on all it
# had and is never stored with a zero balance), ytLP with two.
[ "$first" -eq 8 ] || fail "the first holder table has $first rows, not 8"

after=$(sed -n '/== Round 1/,$p' "$out")
grep -qF "✓ Incremental scan completed" <<<"$after" || fail "no incremental scan after the round"
grep -qE "$row" <<<"$(sed -n '/== holder_snapshots/,$p' <<<"$after")" ||
  fail "no holder table after the round"

while read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid still runs after the demo"; fi
done <"$work/data/pids"
echo "demo: one round, holder tables shown, everything stopped"
