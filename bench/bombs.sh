#!/usr/bin/env bash
# Crafted-file benchmark: every file of the bomb corpus (tools/Bombs.h) converted alone
# with one job and with two, then the whole corpus in one run, with the default 1 GiB
# memory limit. Reported: what happened, seconds, and peak resident memory (MiB).
#
#   bench/bombs.sh [FORMAT]      (target format, default jpg: the one that raises depth)
set -euo pipefail
FORMAT=${1:-jpg}
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
CLI="$PWD/$BUILD/cli/tarnwell-cli"
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}
WORK="$WORK/bombs"
rm -rf "$WORK"; mkdir -p "$WORK/in"
"$BUILD/tools/tarnwell-make-bombs" "$WORK/in" >/dev/null

measure() {  # measure JOBS FILES... -> "result|seconds|MiB"
  local jobs=$1; shift
  rm -rf "$WORK/out"
  local status=0
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$CLI" convert -q -j"$jobs" -f "$FORMAT" -o "$WORK/out" "$@" \
    2>"$WORK/err" >/dev/null || status=$?
  read -r secs kb < <(tail -n 1 "$WORK/time")
  local what="written"
  if ((status != 0)); then
    what=$(sed -n 's/^[^:]*: \(skipped ([^)]*)\|not written\).*/\1/p' "$WORK/err" | head -1)
    grep -q "memory limit" "$WORK/err" && what="$what, names the limit"
  fi
  echo "$what|$secs|$((kb / 1024))"
}

echo "| file | bytes | declares | -j1 | s | MiB | -j2 | s | MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
while IFS=$'\t' read -r name bytes claims; do
  IFS='|' read -r r1 s1 m1 <<<"$(measure 1 "$WORK/in/$name")"
  IFS='|' read -r r2 s2 m2 <<<"$(measure 2 "$WORK/in/$name")"
  echo "| $name | ${bytes% bytes} | ${claims#claims } | $r1 | $s1 | $m1 | $r2 | $s2 | $m2 |"
done < <("$BUILD/tools/tarnwell-make-bombs" "$WORK/in")
for jobs in 1 2; do
  IFS='|' read -r r s m <<<"$(measure "$jobs" "$WORK"/in/*)"
  echo "| whole corpus in one run | | | -j$jobs | $s | $m | | | |"
done
