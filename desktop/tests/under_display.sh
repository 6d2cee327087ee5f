#!/usr/bin/env bash
# Runs a test program on a virtual display of its own; skipped (77) when there is none to make.
set -uo pipefail
command -v xvfb-run >/dev/null || { echo "skipped: xvfb-run is not installed"; exit 77; }
exec timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" "$@"
