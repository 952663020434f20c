#!/usr/bin/env bash
# Checks the Debian packages that `make package` built: lintian, the desktop entry and AppStream
# validators, and, in a throw-away root, that every file lands where the desktop and systemd look.
set -euo pipefail
build="${1:-build/package}"
app_id="$(sed -n 's/^VELTO_APP_ID:[A-Z]*=//p' "$build/CMakeCache.txt")"
shopt -s nullglob
app_debs=("$build"/velto_*.deb)
server_debs=("$build"/velto-server_*.deb)
if [ ${#app_debs[@]} -ne 1 ] || [ ${#server_debs[@]} -ne 1 ]; then
  echo "expected one velto and one velto-server package in $build" >&2
  exit 1
fi
debs=("${app_debs[0]}" "${server_debs[0]}")

echo "== lintian"
lintian --fail-on error,warning "${debs[@]}"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

failures=0
expect() {
  if [ ! -e "$root$1" ]; then
    echo "missing: $1" >&2
    failures=$((failures + 1))
  fi
}

echo "== files"
expect /usr/bin/velto
expect /usr/lib/velto/velto
expect /usr/lib/velto/zeph
if [ "$(readlink -f "$root/usr/bin/velto")" != "$root/usr/lib/velto/velto" ]; then
  echo "/usr/bin/velto does not lead to /usr/lib/velto/velto" >&2
  failures=$((failures + 1))
fi
expect "/usr/share/applications/$app_id.desktop"
expect "/usr/share/metainfo/$app_id.metainfo.xml"
for size in 16 24 32 48 64 128 256 512; do
  expect "/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done
expect "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
expect /usr/bin/velto-server
expect /usr/lib/systemd/system/velto-server.service
expect /usr/lib/sysusers.d/velto-server.conf
# The entry names the icon and the command the package installs.
grep -qx "Icon=$app_id" "$root/usr/share/applications/$app_id.desktop" || { echo "the desktop entry's icon is not $app_id" >&2; failures=$((failures + 1)); }
grep -qx "Exec=velto" "$root/usr/share/applications/$app_id.desktop" || { echo "the desktop entry does not start velto" >&2; failures=$((failures + 1)); }
grep -q "ExecStart=/usr/bin/velto-server serve --data /var/lib/velto-server" "$root/usr/lib/systemd/system/velto-server.service" ||
  { echo "the unit does not serve /var/lib/velto-server" >&2; failures=$((failures + 1)); }

echo "== desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
echo "== appstreamcli validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"

echo "== the installed programs answer without a display"
for program in velto velto-server; do
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --version
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --help | grep -q "^usage: $program" ||
    { echo "$program --help does not show its usage" >&2; failures=$((failures + 1)); }
done

if [ "$failures" -ne 0 ]; then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "packages OK"
