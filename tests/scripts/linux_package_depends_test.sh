#!/usr/bin/env bash
# The Debian package's Depends (as the build folder's CPack configuration holds them, before
# dpkg-shlibdeps adds the linked libraries) name the package of every file the programs open at
# run time without linking it: the delivery faces of every export, the programs they run, the
# OCR engine's libraries and recognition data, the recorder's GStreamer element.
#   linux_package_depends_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=${1:?the build folder}
src=${2:?the source folder}
fail() { echo "linux_package_depends_test: $*" >&2; exit 1; }
command -v dpkg-query >/dev/null || { echo "skipped: not a Debian system"; exit 77; }
depends=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n "$depends" ]] || fail "no Depends in $build/CPackConfig.cmake"
owner() { dpkg-query -S "$1" 2>/dev/null | head -1 | sed 's/[:,].*//'; }
# fontconfig answers with a substitute when a family is missing: only the family itself counts.
font_file() {
  [[ "$(fc-match -f '%{family}' "$1")" == *"$1"* ]] || fail "the face $1 is not on this machine"
  # The file itself: fontconfig may name an alternatives link (fonts-japanese-mincho.ttf for
  # Hanazono), which no package owns.
  readlink -f "$(fc-match -f '%{file}' "$1")"
}
header="$src/desktop/delivery/legal_delivery_fonts.h"
files=()
for constant in kLegalFontFamily kLegalDocxFontFamily kLegalDocxFallbackFamily; do
  family=$(sed -n "s/.*char $constant\[\] = \"\(.*\)\";/\1/p" "$header")
  [[ -n "$family" ]] || fail "$constant is not in $header"
  files+=("$(font_file "$family")")
done
# The system's own programs, as the package finds them (not a developer's shims).
for program in git rg bwrap pdftotext notify-send xdg-open tesseract python3; do
  files+=("$(PATH=/usr/bin:/bin command -v "$program")")
done
for library in libtesseract.so.5 liblept.so.5; do
  files+=("$(readlink -f "$(/sbin/ldconfig -p | sed -n "s/^\s*$library .*=> //p" | head -1)")")
done
files+=(/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgsttranscode.so /usr/share/tesseract-ocr/5/tessdata/chi_sim.traineddata)
for file in "${files[@]}"; do
  [[ -e "$file" ]] || fail "not on this machine: '$file' (scripts/install-deps.sh installs it)"
  package=$(owner "$file")
  [[ -n "$package" ]] || fail "no package owns $file"
  [[ ", $depends, " == *", $package, "* ]] && continue
  # Or brought by a package that Depends names (python3 brings python3-minimal's program).
  brought=0
  pattern="(^|[ ,])$package([ ,(]|\$)"
  for named in ${depends//,/ }; do
    [[ "$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$named" 2>/dev/null)" =~ $pattern ]] && brought=1 && break
  done
  ((brought)) || fail "the package's Depends leave out $package (for $file): $depends"
done
