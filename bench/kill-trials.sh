#!/usr/bin/env bash
# Kill trials: runs of tarnwell-cli ended at random moments by SIGKILL or SIGHUP, then a
# count of what they left in the output folder beyond finished files.
#
#   bench/kill-trials.sh [TRIALS]     (default 40: half SIGKILL, half SIGHUP)
#
# The corpus is the batch benchmark's generated photos (6 of 6 MP, 24 of 0.8 MP), written
# as BMP (large writes, so kills land mid-write) and as PNG with two jobs. Every file of
# ours in the output folder that is not a finished output (any name starting with ".")
# counts as left behind; so does any such file in the source folder.
set -euo pipefail
TRIALS=${1:-40}
cd "$(dirname "$0")/.."
source bench/corpus.sh
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}
CORPUS="$WORK/corpus"
make_batch_corpus "$CORPUS"
OUT="$WORK/kill-out"
left=0 partial=0 written=0
for ((t = 1; t <= TRIALS; t++)); do
  signal=KILL; ((t % 2 == 0)) && signal=HUP
  format=bmp; ((t % 4 >= 2)) && format=png
  rm -rf "$OUT"; mkdir -p "$OUT"
  "$CLI" convert -q -j2 -f "$format" -o "$OUT" "$CORPUS"/*.jpg >/dev/null 2>&1 &
  pid=$!
  # Somewhere in the run: 50 ms to 2.5 s.
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.3f", 0.05 + r / 32767 * 2.45 }')"
  kill -s "$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  n=$(find "$OUT" "$CORPUS" -maxdepth 1 -name '.*' ! -name .done -type f | wc -l)  # .done marks a finished corpus
  left=$((left + n))
  written=$((written + $(find "$OUT" -maxdepth 1 -type f ! -name '.*' | wc -l)))
  # A finished output must decode: a partial file under a final name would be a fault.
  for f in "$OUT"/*."$format"; do
    [[ -e "$f" ]] || continue
    "$CLI" info "$f" >/dev/null 2>&1 || partial=$((partial + 1))
  done
  printf 'trial %2d  SIG%-4s %-3s  left behind: %d\n' "$t" "$signal" "$format" "$n"
done
echo "trials: $TRIALS  outputs finished: $written  files left behind: $left  damaged outputs: $partial"
