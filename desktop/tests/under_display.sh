#!/usr/bin/env bash
# Runs a command on a virtual display of its own; skipped (77) when there is none to make. The
# command gets VUSK_WINDOW_TEST_LIMIT seconds (600 by default: each step of a check waits for
# what it expects with a deadline of its own; this limit only ends a check that hangs).
# Xvfb picks a free display number itself (-displayfd) and writes it once it accepts clients:
# `xvfb-run -a` guesses one from the lock files, and two tests starting at once could take the
# same number, the second program then meeting the first one's server.
#
# The screen is 1280x800 unless VUSK_SCREEN gives another size (1024x700).
#
# The command runs in the locale of a Chinese lawyer's desktop, zh_CN.UTF-8. A machine without
# it (scripts/install-deps.sh --tests makes it) gets a private copy for this run.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
number=$(mktemp)
locales=
trap 'rm -f "$number"; [[ -n "$locales" ]] && rm -rf "$locales"' EXIT
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  command -v localedef >/dev/null || { echo "skipped: no zh_CN.UTF-8 locale and no localedef to make it"; exit 77; }
  locales=$(mktemp -d)
  localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8" 2>/dev/null
  [[ -d "$locales/zh_CN.UTF-8" ]] || { echo "FAIL: localedef made no zh_CN.UTF-8"; exit 1; }
  # The system's own folder after it: C.UTF-8 and the others are found there.
  export LOCPATH="$locales:/usr/lib/locale"
fi
unset LC_ALL LC_CTYPE LC_MESSAGES LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LANGUAGE
export LANG=zh_CN.UTF-8
Xvfb -displayfd 3 -screen 0 "${VUSK_SCREEN:-1280x800}x24" -nolisten tcp 3>"$number" 2>/dev/null &
server=$!
for _ in $(seq 300); do
  [[ -s "$number" ]] && break
  kill -0 "$server" 2>/dev/null || { echo "FAIL: the virtual display did not start"; exit 1; }
  sleep 0.1
done
[[ -s "$number" ]] || { kill -9 "$server"; echo "FAIL: the virtual display was not ready within 30 s"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$number")"
timeout "${VUSK_WINDOW_TEST_LIMIT:-600}" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
