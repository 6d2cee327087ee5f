# How run.sh makes its release tree, sourced by run.sh and by the check that the install rules
# take nothing `./run.sh desktop` does not build (tests/scripts/release_install_test.sh), so the
# two cannot drift apart.
#
#   release_configure SOURCE TREE   configure TREE as run.sh does
#   release_targets [MODE]          the build targets (words) of `./run.sh MODE`: vusk alone, or for
#                                   `desktop` the default target, which is every installed program
#                                   (CMake's install takes what the default target builds)
release_configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUSK_TESTS=OFF
}
release_targets() {
  if [[ ${1:-} == desktop ]]; then echo all; else echo vusk; fi
}
