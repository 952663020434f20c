#!/usr/bin/env bash
# Runs every benchmark of a Release build, one after another, and prints their reports.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
for bench in "$build"/bench/*/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
for script in bench/*/run.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  "$script" "$build"
done
