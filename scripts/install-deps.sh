#!/usr/bin/env bash
# Installs every Debian package that building and testing vusk needs, and the npm packages that
# tests use as peers. Quick and silent when everything is already present.
set -euo pipefail

DEBIAN_PACKAGES=(
  # build
  g++ cmake ninja-build ccache pkg-config
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libtomlplusplus-dev libsqlite3-dev
  libicu-dev libre2-dev libssl-dev libspdlog-dev libfmt-dev libsecret-1-dev libutf8proc-dev libzip-dev zipcmp
  zipmerge ziptool libpugixml-dev libtree-sitter-dev libcmark-gfm-dev
  libcmark-gfm-extensions-dev libsodium-dev libarchive-dev libcrypt-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # peers and tools the tests run
  git patch python3 bubblewrap ripgrep clangd golang-go libreoffice-writer gnome-keyring
  libsecret-tools dbus-daemon dbus-x11 procps poppler-utils python3-nbformat python3-jsonschema
  tmux util-linux jq sqlite3 minisign openssl make imagemagick xclip xvfb chromium
  # desktop notifications (notify-send) and the notification server the tests stand up
  libnotify-bin python3-gi gir1.2-glib-2.0
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  # env inside sudo: sudo's env_reset would drop a variable set in front of it, and apt could
  # then stop at a configuration prompt.
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  if [[ $(id -u) -ne 0 ]]; then as_root=(sudo "${as_root[@]}"); fi
  echo "installing: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages used by tests (grammars and protocol peers) live in a folder of the build tree.
# The build reads the same variable (cmake/vusk.cmake); give it as an absolute path.
NPM_DIR="${VUSK_NPM_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/npm}"
# The conformance package stays at 0.1.13: later ones need node 22 (fs.globSync), Debian has 20.
NPM_PACKAGES=(tree-sitter-go@0.23.4 @modelcontextprotocol/server-everything@2026.8.31 @agentclientprotocol/sdk@2.12.1
  @modelcontextprotocol/server-filesystem@2026.8.31 @modelcontextprotocol/sdk@1.32.3
  @modelcontextprotocol/conformance@0.1.13)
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
