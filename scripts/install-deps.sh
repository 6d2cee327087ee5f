#!/usr/bin/env bash
# Installs the Debian packages that building and running vusk needs; with --tests also what the
# tests and benchmarks add (test libraries, the peers they run, the npm packages they use).
# Quick and silent when everything is already present.
#   scripts/install-deps.sh           # ./run.sh: build and run
#   scripts/install-deps.sh --tests   # ./test.sh: build, run and test
set -euo pipefail

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

RUN_PACKAGES=(
  # build
  g++ cmake ninja-build ccache pkg-config
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libtomlplusplus-dev libsqlite3-dev
  libicu-dev libre2-dev libssl-dev libspdlog-dev libfmt-dev libsecret-1-dev libutf8proc-dev libzip-dev zipcmp
  zipmerge ziptool libpugixml-dev libtree-sitter-dev libcmark-gfm-dev
  libcmark-gfm-extensions-dev libsodium-dev libarchive-dev libcrypt-dev libboost-dev
  # the chat screen's diff view highlights code through GNU source-highlight
  libsource-highlight-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev
  # the desktop program's window: GTK 3 and the WebKitGTK web view, a font for its Chinese
  # text; xwininfo to find the window
  libwebkit2gtk-4.1-dev libgtk-3-dev x11-utils fonts-noto-cjk
  # dictation: the web view records through GStreamer (its recorder needs transcodebin from
  # plugins-bad) from the sound server; the window checks give it a sine source as microphone
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad pulseaudio pulseaudio-utils
  # case reports delivered as PDF are laid out with Pango and drawn with Cairo
  libpango1.0-dev libcairo2-dev
  # a delivered DOCX carries only the glyphs it uses, cut from the font by HarfBuzz's subsetter;
  # Word embeds only TrueType outlines, so the DOCX carries AR PL UMing (Noto CJK is CFF), and
  # Hanazono Mincho A for the CJK Extension A characters UMing lacks
  libharfbuzz-dev libharfbuzz-subset0 fonts-arphic-uming fonts-hanazono
  # programs vusk calls while it runs: git and ripgrep for the tools, bubblewrap for the shell
  # sandbox and slirp4netns for a sandbox's network of its own, pdftotext for PDF references
  # (python3 is its fallback), notify-send for desktop notifications, xdg-open for a file or link
  # opened in the desktop's own program, sqlite3 for the import of another tool's settings, the
  # CA store for TLS
  ca-certificates git ripgrep bubblewrap slirp4netns poppler-utils python3 libnotify-bin xdg-utils sqlite3
  # the zone database: deadlines name their zone, recurring tasks keep the computer's local time
  tzdata
  # the case materials' OCR engine: a private environment made from Debian's interpreter, text
  # layers read with PyMuPDF, scanned pages and images recognised by tesseract (simplified and
  # traditional Chinese), so a fresh machine reads a scan without any download
  python3-venv python3-fitz python3-pil tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-chi-tra
  # LLVM's linker: a release build folds identical code with it
  lld-16
)

TEST_PACKAGES=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # peers and tools the tests run
  patch clangd golang-go libreoffice-writer gnome-keyring
  libsecret-tools dbus-daemon dbus-x11 procps python3-nbformat python3-jsonschema
  tmux util-linux jq sqlite3 minisign openssl make imagemagick xclip xvfb chromium
  # the document checks read a DOCX with unzip and compare Markdown tables with cmark-gfm
  unzip cmark-gfm
  # the archive checks build ZIP files with odd entries by hand
  zip
  # setfacl: the session display store refuses folders and files that carry an access list
  acl
  # the PKULaw console's end-to-end test gives its fakes a public address in a network namespace;
  # the sandbox's own network is checked with curl from inside it
  iproute2 curl
  # the desktop program's tests close its window and type into it as a person would, finding
  # what they click by what it says through the accessibility bus
  libx11-dev libxtst-dev xdotool at-spi2-core gir1.2-atspi-2.0
  # the notification server the tests stand up
  python3-gi gir1.2-glib-2.0
  # the window test that kills the desktop program at a chosen point of an import stops it there
  gdb
  # the order of a program's writes and syncs (the audit log before a request), what a refused
  # second program touches
  strace
  # the window tests run in zh_CN.UTF-8, made from the locales' sources; the installed desktop
  # entry is checked by desktop-file-validate
  locales desktop-file-utils
)

wanted=("${RUN_PACKAGES[@]}")
((with_tests)) && wanted+=("${TEST_PACKAGES[@]}")

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# The build runs npm below (the Go grammar, the desktop page's bundler): a machine without
# Node.js gets Debian's; one that has its own node and npm (a developer's, CI's) keeps them.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

# env inside sudo: sudo's env_reset would drop a variable set in front of it, and apt could then
# stop at a configuration prompt.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo "${as_root[@]}"); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The window tests' locale, as a Chinese desktop has it.
if ((with_tests)) && ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  echo "making the zh_CN.UTF-8 locale" >&2
  "${as_root[@]}" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi

# npm packages live in a folder of the build tree: the Go grammar that the build compiles, and
# with --tests the protocol peers the tests run. The build reads the same variable
# (cmake/vusk.cmake); give it as an absolute path.
NPM_DIR="${VUSK_NPM_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/npm}"
NPM_PACKAGES=(tree-sitter-go@0.23.4)
# The conformance package stays at 0.1.13: later ones need node 22 (fs.globSync), Debian has 20.
((with_tests)) && NPM_PACKAGES+=(@modelcontextprotocol/server-everything@2026.8.31 @agentclientprotocol/sdk@2.12.1
  @modelcontextprotocol/server-filesystem@2026.8.31 @modelcontextprotocol/sdk@1.32.3
  @modelcontextprotocol/conformance@0.1.13 ws@8.23.4)
mkdir -p "$NPM_DIR"
need_npm=0
for spec in "${NPM_PACKAGES[@]}"; do
  name=${spec%@*}
  [[ -f "$NPM_DIR/node_modules/$name/package.json" ]] || need_npm=1
done
if ((need_npm)); then
  echo "installing npm packages: ${NPM_PACKAGES[*]}" >&2
  (cd "$NPM_DIR" && [[ -f package.json ]] || echo '{"private":true}' >"$NPM_DIR/package.json")
  npm install --prefix "$NPM_DIR" --no-audit --no-fund --ignore-scripts --silent "${NPM_PACKAGES[@]}" >/dev/null
fi

# The desktop page's bundler and Markdown renderer, exactly as desktop/frontend's lock file
# pins them, in a folder of their own under the same npm folder (the build reads it as
# VUSK_FRONTEND_MODULES). npm ci runs again only when the lock file changed.
FRONTEND_SRC="$(cd "$(dirname "$0")/.." && pwd)/desktop/frontend"
FRONTEND_DIR="$NPM_DIR/frontend"
if ! cmp -s "$FRONTEND_SRC/package-lock.json" "$FRONTEND_DIR/package-lock.json" ||
   [[ ! -x "$FRONTEND_DIR/node_modules/.bin/esbuild" ]]; then
  echo "installing the desktop page's npm packages" >&2
  mkdir -p "$FRONTEND_DIR"
  cp "$FRONTEND_SRC/package.json" "$FRONTEND_SRC/package-lock.json" "$FRONTEND_DIR/"
  (cd "$FRONTEND_DIR" && npm ci --no-audit --no-fund --ignore-scripts --silent >/dev/null)
fi
