#!/usr/bin/env bash
# Runs a command on a virtual display of its own; skipped (77) when there is none to make.
# Xvfb picks a free display number itself (-displayfd) and writes it once it accepts clients:
# `xvfb-run -a` guesses one from the lock files, and two tests starting at once could take the
# same number, the second program then meeting the first one's server.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
number=$(mktemp)
trap 'rm -f "$number"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" 2>/dev/null &
server=$!
for _ in $(seq 300); do
  [[ -s "$number" ]] && break
  kill -0 "$server" 2>/dev/null || { echo "FAIL: the virtual display did not start"; exit 1; }
  sleep 0.1
done
[[ -s "$number" ]] || { kill -9 "$server"; echo "FAIL: the virtual display was not ready within 30 s"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$number")"
timeout "${VUSK_WINDOW_TEST_SECONDS:-240}" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
