#!/usr/bin/env bash
# The page benchmark on the page of a build tree (its ui/dist), in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
exec node bench/page/page_bench.mjs --dist "$(realpath "$build/ui/dist")" "${@:2}"
