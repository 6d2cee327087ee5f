#!/usr/bin/env bash
# Installs what is missing, builds vusk in release mode and runs it with the given arguments.
# `./run.sh desktop [ARGS…]` builds every installed program (the whole release tree: the desktop
# program, vusk, their keeper, the administrator's red-team policy check), so that
# `cmake --install build/release` and `cpack` find everything their rules name; it places the vusk
# that runs its tabs' turns where the desktop looks for it (vusk-runtime/vusk beside it, with its
# keeper) and starts it.
# The build is quiet when it succeeds; when it fails, its output (the compiler's errors) is shown.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
source "$root/scripts/release-tree.sh"
read -ra targets <<<"$(release_targets "${1:-}")"
what=vusk
[[ ${targets[*]} == vusk ]] || what="vusk, vusk-desktop"
[[ -f "$build/build.ninja" ]] || echo "building $what (the first build takes a few minutes)" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { release_configure "$root" "$build" && cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
if [[ ${1:-} != desktop ]]; then
  exec "$build/cmd/vusk/vusk" "$@"
fi
shift
# Copies, not links: the desktop runs only a regular file that no one else may write.
runtime="$build/desktop/vusk-runtime"
for program in vusk vusk-keeper; do
  cmp -s "$build/cmd/vusk/$program" "$runtime/$program" 2>/dev/null ||
    install -D -m 0755 "$build/cmd/vusk/$program" "$runtime/$program"
done
exec "$build/desktop/vusk-desktop" "$@"
