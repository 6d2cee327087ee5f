#!/usr/bin/env bash
# Every file `cmake --install build/release` takes (and `cpack`, which installs the same way)
# comes from what `./run.sh desktop` builds. A test build has every target, so installing from it
# cannot show a program the install rules name that run.sh leaves unbuilt; building a release
# tree here would take long. Instead a release tree is configured as run.sh configures it, the
# install rules' files are listed (tests/scripts/install_files.cmake), and each one in the tree
# must be something building run.sh's targets makes (by ninja's graph) or be there already; each
# outside it (a source file) must exist.
#
#   release_install_test.sh SOURCE_DIR
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "release_install_test: $*" >&2; exit 1; }
source "$root/scripts/release-tree.sh"
tree="$work/release"
release_configure "$root" "$tree" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuring failed"; }
cmake -DTREE="$tree" -DPREFIX="$work/prefix" -P "$root/tests/scripts/install_files.cmake" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "listing the installed files failed"; }
sed -n 's/^-- install-file //p' "$work/install.log" >"$work/installed"

# What building the targets makes: the outputs reached from them through phony edges (CMake's
# folder and target aliases, "all") and everything those are built from, as absolute paths.
built_by() {
  local -a queue=("$@") outputs=()
  local kind node
  declare -A seen=()
  while ((${#queue[@]})); do
    local -a next=()
    while read -r kind node; do
      if [[ $kind == B ]]; then
        outputs+=("$node")
      elif [[ -z ${seen[$node]:-} ]]; then
        seen[$node]=1
        next+=("$node")
      fi
    done < <(ninja -C "$tree" -t query "${queue[@]}" | awk '
      /^[^ ].*:$/ { node = substr($0, 1, length($0) - 1); phony = 0; next }
      /^  input: / { phony = substr($0, 10) == "phony"; if (!phony) print "B " node; next }
      /^  outputs:/ { phony = 0; next }
      phony && /^    / { x = substr($0, 5); sub(/^\|\|? /, "", x); print "P " x }')
    queue=("${next[@]}")
  done
  { printf '%s\n' "${outputs[@]}"; ninja -C "$tree" -t inputs "${outputs[@]}"; } |
    sed "s|^\([^/]\)|$tree/\1|" | sort -u
}

# The install files the build of the targets leaves missing, one per line.
missing_after() {
  built_by "$@" >"$work/built"
  while IFS= read -r file; do
    if [[ $file == "$tree"/* ]]; then
      grep -qxF "$file" "$work/built" || [[ -e $file ]] || echo "$file"
    else
      [[ -e $file ]] || echo "$file"
    fi
  done <"$work/installed"
}

grep -qxF "$tree/desktop/vusk-desktop" "$work/installed" || fail "the install rules' files were not found: $(cat "$work/installed")"
# shellcheck disable=SC2046  # the targets are words
missing=$(missing_after $(release_targets desktop))
[[ -z $missing ]] || fail "the install takes files ./run.sh desktop does not build:
$missing"
# The check sees a program left out: `./run.sh` alone builds only vusk.
# shellcheck disable=SC2046
[[ $(missing_after $(release_targets)) == *"$tree/desktop/vusk-desktop"* ]] ||
  fail "a build of vusk alone was not found short of the desktop program"
echo "release_install_test: $(wc -l <"$work/installed") installed files, all built by ./run.sh desktop"
