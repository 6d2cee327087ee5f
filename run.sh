#!/usr/bin/env bash
# Installs what is missing, builds vusk in release mode and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUSK_TESTS=OFF >/dev/null
cmake --build "$build" --target vusk >/dev/null
exec "$build/cmd/vusk/vusk" "$@"
