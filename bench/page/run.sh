#!/usr/bin/env bash
# The page benchmark on the page of a build tree (its ui/dist), in headless Chromium and in
# WebKitGTK's MiniBrowser under Xvfb. More pages to compare: --dist DIR after the build tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
args=(--dist "$(realpath "$build/ui/dist")" "${@:2}")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" node bench/page/page_bench.mjs "${args[@]}"
fi
exec node bench/page/page_bench.mjs "${args[@]}"
