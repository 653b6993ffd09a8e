#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages
# and the front end's npm packages. Safe to run again; it only installs what
# is not there. Uses sudo for apt when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ccache git curl python3
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libspdlog-dev
  libbrotli-dev libzstd-dev libgtest-dev libgmock-dev libglib2.0-dev gsettings-desktop-schemas
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri libgdk-pixbuf-2.0-dev librsvg2-common
  libxcb1-dev libayatana-appindicator3-dev libxtst-dev libx11-dev
  xvfb xauth x11-utils imagemagick chromium iproute2 dbus-daemon python3-gi
  xclip wl-clipboard
  fonts-noto-color-emoji fonts-noto-cjk
  clang-16 libfuzzer-16-dev libclang-rt-16-dev lld
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "setup: Node.js 20 or newer is needed for the front end (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# npm ci only when the lock file changed since the last install.
stamp=web/node_modules/.quenmoor-lock
if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
  echo "setup: npm ci"
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  cp web/package-lock.json "$stamp"
fi
