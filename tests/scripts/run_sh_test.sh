#!/usr/bin/env bash
# run.sh against a stand-in project: quiet when the build succeeds, the compiler's error when a
# source does not compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/cmd/vusk"
cp "$root/run.sh" "$work/"
cp "$root/scripts/release-tree.sh" "$work/scripts/"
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

# `run.sh desktop` leaves a tree that the README's install and package commands take whole: a
# program that only the install rules name (like the red-team policy check) is built too.
rm -rf "$work/build"
mkdir -p "$work/desktop" "$work/tools"
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vusk VERSION 1.0 LANGUAGES CXX)
option(VUSK_TESTS "" OFF)
add_subdirectory(cmd/vusk)
add_subdirectory(desktop)
add_subdirectory(tools)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "test <test@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
CMAKE
cat >"$work/cmd/vusk/CMakeLists.txt" <<'CMAKE'
add_executable(vusk main.cpp)
add_executable(vusk-keeper main.cpp)
add_dependencies(vusk vusk-keeper)
install(TARGETS vusk vusk-keeper RUNTIME DESTINATION bin)
CMAKE
printf '#include <cstdio>\nint main() { std::puts("vusk"); }\n' >"$work/cmd/vusk/main.cpp"
printf 'add_executable(vusk-desktop main.cpp)\ninstall(TARGETS vusk-desktop RUNTIME DESTINATION lib)\n' \
  >"$work/desktop/CMakeLists.txt"
printf '#include <cstdio>\nint main() { std::puts("the desktop started"); }\n' >"$work/desktop/main.cpp"
printf 'add_executable(policy-check main.cpp)\ninstall(TARGETS policy-check RUNTIME DESTINATION bin)\n' \
  >"$work/tools/CMakeLists.txt"
cp "$work/cmd/vusk/main.cpp" "$work/tools/main.cpp"
out=$("$work/run.sh" desktop 2>&1) || fail "run.sh desktop failed: $out"
[[ "$out" == *"the desktop started" ]] || fail "run.sh desktop did not start the desktop: $out"
[[ -x "$work/build/release/desktop/vusk-runtime/vusk" && -x "$work/build/release/desktop/vusk-runtime/vusk-keeper" ]] ||
  fail "run.sh desktop did not place the runtime"
out=$(cmake --install "$work/build/release" --prefix "$work/prefix" 2>&1) || fail "the install failed: $out"
[[ -x "$work/prefix/bin/policy-check" && -x "$work/prefix/lib/vusk-desktop" ]] || fail "the install is not whole: $out"
if command -v dpkg-deb >/dev/null; then
  out=$(cd "$work/build/release" && cpack -G DEB 2>&1) || fail "cpack failed: $out"
  ls "$work/build/release/"*.deb >/dev/null 2>&1 || fail "no package: $out"
fi
