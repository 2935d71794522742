#!/usr/bin/env bash
# Starts the program under a virtual X server and saves pictures of the main window:
#   main.png       the window as it stands once the start-up timer has run, no tip
#   main-tip.png   the same start with the Tip of the Day over it
#   main-list.png  the program's own pictures (res/) shown and given on the command line,
#                  so that the conversion list holds them
# These are the screenshots of the AppStream description (res/*.metainfo.xml).
# Usage: tools/screenshot.sh [OUT_DIR]   (default: build/screenshots; needs xvfb-run and a
# built build/app/tarnwell, or the program named by TARNWELL)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-build/screenshots}
PROGRAM=${TARNWELL:-build/app/tarnwell}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
# A throw-away settings folder, so the real profile is neither read nor changed.
CONFIG=$(mktemp -d)
trap 'rm -rf "$CONFIG"' EXIT
shot() {
  XDG_CONFIG_HOME="$CONFIG" xvfb-run -a -s "-screen 0 1280x900x24" \
    "$PROGRAM" -platform xcb "$@" >/dev/null 2>&1
}
shot --no-startup-tip --screenshot "$OUT/main.png"
echo "$OUT/main.png"
shot --screenshot "$OUT/main-tip.png"
echo "$OUT/main-tip.png"
shot --no-startup-tip --screenshot "$OUT/main-list.png" res/sample-photo.png res/about.png res/tip-bulb.png
echo "$OUT/main-list.png"
