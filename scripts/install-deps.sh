#!/usr/bin/env bash
# Installs the Debian packages VELTO builds and tests with, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev libsqlite3-dev libpq-dev
  libgtest-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxss-dev libnotify-dev
  zlib1g-dev xvfb dbus dbus-user-session webkit2gtk-driver minisign
  xdg-utils
)
if [ "${1:-}" = "--test" ]; then
  # The team server's tests run against a throw-away PostgreSQL cluster too; the window's tests
  # show the status icon; the sources' style is checked with clang-format.
  packages+=(chromium postgresql libayatana-appindicator3-1 clang-format)
fi
# The page benchmark runs the page in Chromium as well as in WebKitGTK (MiniBrowser through
# webkit2gtk-driver, under xvfb, both above).
if [ "${1:-}" = "--bench" ]; then
  packages+=(chromium)
fi
# The checks of the built packages.
if [ "${1:-}" = "--package" ]; then
  packages+=(lintian desktop-file-utils appstream)
fi
# The fuzz targets: Debian's clang with its libFuzzer and sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

# The page builds with Node.js 18.19 or newer and npm: Debian 12's own nodejs and npm do, and are
# installed when there is no node at all. A node already on PATH is kept.
if ! command -v node >/dev/null; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null; then
  packages+=(npm)
fi
check_node() {
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a === 18 && b >= 19) ? 0 : 1)'; then
    echo "VELTO's page needs Node.js 18.19 or newer with npm; found $(node --version). Debian 12's nodejs package is new enough." >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  check_node
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_node
