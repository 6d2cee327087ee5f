#!/usr/bin/env bash
# Installs what is missing, builds vusk in release mode and runs it with the given arguments.
# The build is quiet when it succeeds; when it fails, its output (the compiler's errors) is shown.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
[[ -f "$build/build.ninja" ]] || echo "building vusk (the first build takes a few minutes)" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUSK_TESTS=OFF &&
       cmake --build "$build" --target vusk; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$build/cmd/vusk/vusk" "$@"
