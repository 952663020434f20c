#!/usr/bin/env bash
# Installs the Debian packages VELTO builds and tests with, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev libsqlite3-dev
  libgtest-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libxss-dev
  zlib1g-dev xvfb dbus dbus-user-session webkit2gtk-driver minisign
)
if [ "${1:-}" = "--test" ]; then
  packages+=(chromium)
fi
# The fuzz targets: Debian's clang with its libFuzzer and sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

# The page is built with the machine's Node.js (20 or newer) and npm; Debian's own npm package
# would pull in an older Node.js in its place, so it is never installed from here.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "VELTO's page needs Node.js 20 or newer with npm on PATH" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
