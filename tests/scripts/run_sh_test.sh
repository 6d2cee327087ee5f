#!/usr/bin/env bash
# run.sh against a stand-in project: quiet when the build succeeds, the compiler's error when a
# source does not compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/cmd/vusk"
cp "$root/run.sh" "$work/"
printf '#!/usr/bin/env bash\n' >"$work/scripts/install-deps.sh"
write_project() {
  cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(vusk LANGUAGES CXX)
option(VUSK_TESTS "" OFF)
add_subdirectory(cmd/vusk)
CMAKE
  cat >"$work/cmd/vusk/CMakeLists.txt" <<CMAKE
add_executable(vusk main.cpp)
target_compile_definitions(vusk PRIVATE VUSK_VERSION="$1")
CMAKE
  cat >"$work/cmd/vusk/main.cpp" <<CPP
#include <cstdio>
int main() { std::printf("vusk %s\\n", VUSK_VERSION)$2 }
CPP
}
fail() { echo "run_sh_test: $*" >&2; exit 1; }

write_project v1 ";"
out=$("$work/run.sh" 2>&1) || fail "a good build failed: $out"
[[ "$out" == *"vusk v1" ]] || fail "unexpected output of a good build: $out"
[[ "$out" != *"Building CXX"* ]] || fail "a good build is not quiet: $out"

write_project v2 ""  # the missing semicolon
if out=$("$work/run.sh" 2>&1); then fail "a broken build passed: $out"; fi
[[ "$out" == *"main.cpp"*"error:"* ]] || fail "the compiler's error is not shown: $out"
