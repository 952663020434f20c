#!/usr/bin/env bash
# The page benchmark on the page of a build tree (its ui/dist), in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
# The harness reads the folder when it loads, so it goes in the environment.
VELTO_PAGE_DIST="$(realpath "$build/ui/dist")" exec node bench/page/page_bench.mjs "${@:2}"
